// A launch that finds one of its store files damaged, foreign or locked by another process:
// configuring and calling return at once, the calls still reach the services, and the visitor
// id or hosts stored before are still in the file afterwards.
#include "network/NetworkTestSupport.hpp"

#include "manager/VelkoraManager.hpp"
#include "manager/VelkoraSDKQueue.hpp"
#include "model/VelkoraConfigurationsAccess.hpp"
#include "platform/storage/StoreTestSupport.hpp"
#include "platform/storage/UserDefaults.hpp"

#include <nlohmann/json.hpp>

#include <condition_variable>
#include <sys/stat.h>

using namespace velkora;
using namespace nettest;
using namespace velkora::testing;
using velkora::testing::StubReply;

namespace {

// Counts reports and those that carried a response. A condition variable lets the test wait until
// a given number of reports has arrived.
class WaitingDelegate : public VelkoraDelegate {
public:
    void trackResult(std::shared_ptr<const VelkoraTrackResponse> with, std::optional<NSError>) override { note(with != nullptr); }
    void getIncentiveResult(std::shared_ptr<const VelkoraIncentiveResponse> with, std::optional<NSError>) override {
        note(with != nullptr);
    }
    /// Successes among the first `count` reports, or -1 when they did not all come in time.
    int successesOf(int count, std::chrono::seconds patience) {
        std::unique_lock lock(mutex_);
        // The predicate form of wait_for copes with spurious wakeups. Returning -1 on timeout
        // tells a missing report apart from a failed one.
        if (!changed_.wait_for(lock, patience, [&] { return reports_ >= count; })) return -1;
        return successes_;
    }

private:
    void note(bool success) {
        std::lock_guard lock(mutex_);
        ++reports_;
        if (success) ++successes_;
        changed_.notify_all();
    }
    std::mutex mutex_;
    std::condition_variable changed_;
    int reports_ = 0;
    int successes_ = 0;
};

// Visitor id written into the defaults store before launch. The connect request must carry it
// whenever that store can be read.
constexpr const char* kVisitor = "STORED-VISITOR-ID";

class DamagedStorage : public StubbedNetworkTest, public ::testing::WithParamInterface<bool> {
protected:
    DamagedStorage() {
        // The config reply points the base and track hosts back at the stub services with a 0
        // percent sample, so the launch's calls reach these services.
        services_.reply("/velkora/v1/config", StubReply::json(200, R"({"baseUrl":")" + services_.hostPort() +
                                                                      R"(","baseTrackUrl":")" + services_.hostPort() +
                                                                      R"(","trackSessionPercent":0})"));
        services_.reply("/connectV1", StubReply::json(200, R"([{"engagement": {"id": "e", "operationId": "o"},
            "variant": {"name": "B", "isControl": false, "isEngagementVisible": true}}])"));
        services_.reply("/reporting/put/v3", StubReply::json(200, "{}"));
        services_.reply("/getIncentiveV1", StubReply::json(200, R"({"expirationDate": 1700000000000, "incentiveId": 1})"));
    }
};

TEST_P(DamagedStorage, CallsReturnAtOnceStillReachTheServicesAndNothingStoredIsLost) {
    // The parameter picks which store is damaged. The other store is written intact.
    const bool damageKeychain = GetParam();
    const std::vector<std::string> visitorRecords = {
        std::string(R"({"key": "com.quendix.velkora.uuidKey", "value": ")") + kVisitor + "\"}"};
    const std::vector<std::string> hostRecords = {
        R"({"class": "genericPassword", "account": "com.quendix.baseUrl", "data": ")" + services_.hostPort() + "\"}"};

    for (const auto& row : damageCases()) {
        SCOPED_TRACE(row.name);
        TempDir folder;
        const auto defaultsFile = folder.path() / "user-defaults.json";
        const auto keychainFile = folder.path() / "keychain.json";
        // Some damage cases hand back a lock held the way another process would hold it. It is
        // kept alive through the checks.
        std::unique_ptr<HeldLock> lock;
        std::unique_ptr<HeldLock> unused;
        if (damageKeychain) {
            writeFileBytes(defaultsFile, storeDocument(visitorRecords));
            (void)applyDamage(keychainFile, row.damage, hostRecords, R"({"class": "vault"})", lock);
        } else {
            (void)applyDamage(defaultsFile, row.damage, visitorRecords, R"({"key": "broken", "value": 7})", lock);
            writeFileBytes(keychainFile, storeDocument(hostRecords));
        }
        const auto damagedFile = damageKeychain ? keychainFile : defaultsFile;
        const bool unreadable = row.damage == Damage::unreadable && !readsUnreadableFiles(damagedFile);
        // The stored value is expected back only when the damage keeps it, the file could be read,
        // and the case is not newerVersion.
        const bool storedValueReadable =
            holdsStoredValue(row.damage) && !unreadable && row.damage != Damage::newerVersion;

        // A fresh launch: stores, manager and queues of its own. Kept by the calls' thread too,
        // which is left behind if it blocks.
        struct Launch {
            explicit Launch(const std::filesystem::path& defaults, const std::filesystem::path& keychain)
                : defaults(defaults), keychain(keychain) {}
            // Members are destroyed in reverse order of declaration, so the manager goes before
            // the stores it holds pointers to.
            platform::UserDefaults defaults;
            platform::Keychain keychain;
            std::shared_ptr<VelkoraManager> manager;
            std::shared_ptr<WaitingDelegate> delegate = std::make_shared<WaitingDelegate>();
        };
        auto launch = std::make_shared<Launch>(defaultsFile, keychainFile);
        auto applyQueue = std::make_shared<platform::DispatchQueue>("tests.apply");
        auto d = VelkoraManagerDependencies::standard();
        d.loggingVariable.reset();
        d.session = session_;
        d.queue = std::make_shared<VelkoraSDKQueue>();
        d.keychain = &launch->keychain;
        d.applyQueue = applyQueue;
        launch->manager = VelkoraManager::make(std::move(d));
        const std::size_t connectsBefore = services_.requests("/connectV1").size();

        // The app's calls, on its own thread: each returns within the lock's bound at most.
        const bool returned = returnsWithin(std::chrono::seconds(20), [launch] {
            // The configuration reads the visitor id through this launch's defaults store.
            auto configuration = VelkoraConfigurationsAccess::make("1234", std::nullopt, std::nullopt, std::nullopt,
                                                                   false, std::nullopt,
                                                                   std::vector<std::string>{"email"}, &launch->defaults);
            launch->manager->configure(configuration, launch->delegate);
            const VelkoraCart cart("cart-x", {}, 10.0, 10.0, 0);
            launch->manager->trackCopyCoupon(VelkoraPageType::cartPage, cart, "C", function_text::trackCopyCoupon);
            launch->manager->getIncentive(cart, VelkoraPageType::cartPage, function_text::getIncentive);
        });
        ASSERT_TRUE(returned) << "the calls blocked";
        // Reported while another process still holds the lock, where one does.
        EXPECT_EQ(launch->delegate->successesOf(2, std::chrono::seconds(20)), 2);
        if (lock) EXPECT_TRUE(lock->held());

        const auto connects = services_.requests("/connectV1");
        ASSERT_GT(connects.size(), connectsBefore);
        const auto visitor =
            nlohmann::json::parse(connects.back().body)["audience"]["retailerVisitor"].get<std::string>();
        // With the keychain damaged, the defaults store is intact, so the stored visitor is always
        // read. Otherwise a fresh, non-empty id replaces it unless the stored value survives.
        if (damageKeychain || storedValueReadable) {
            EXPECT_EQ(visitor, kVisitor);
        } else {
            EXPECT_NE(visitor, kVisitor);
            EXPECT_FALSE(visitor.empty());
        }

        // The reply is applied (its hosts stored, in the file or in memory) and every operation
        // has finished: nothing uses this launch's stores any more.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        // Waits for the reply to be applied and the queue to empty before the file is touched.
        while ((!launch->manager->remoteConfigurations() || launch->manager->queue()->operationCount() > 0) &&
               std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        EXPECT_TRUE(launch->manager->remoteConfigurations()) << "the remote configuration was not applied";
        // Restores owner read and write, so the file can be read for the check below and removed
        // along with the temporary folder.
        if (unreadable) ::chmod(damagedFile.c_str(), 0600);
        if (holdsStoredValue(row.damage)) {
            const std::string stored = readFileBytes(damagedFile);
            // The host or visitor stored before must still be in the file's bytes, not written
            // over.
            EXPECT_NE(stored.find(damageKeychain ? services_.hostPort() : std::string(kVisitor)), std::string::npos)
                << stored;
        }
        // Damage that is kept aside must leave exactly one set-aside copy of the damaged file.
        if (isKeptAside(row.damage)) EXPECT_EQ(keptAside(damagedFile).size(), 1u);
        applyQueue.reset();
    }
}

// Runs the suite once per store and names each run after the damaged store.
INSTANTIATE_TEST_SUITE_P(EachStore, DamagedStorage, ::testing::Bool(),
                         [](const auto& info) { return std::string(info.param ? "Keychain" : "UserDefaults"); });

}  // namespace
