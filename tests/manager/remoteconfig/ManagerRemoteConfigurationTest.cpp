// configure(with:and:) fetches the remote configuration and applies its reply.
#include "network/NetworkTestSupport.hpp"

#include "manager/VelkoraManager.hpp"
#include "manager/VelkoraSDKQueue.hpp"
#include "model/VelkoraConfigurationsAccess.hpp"
#include "model/VelkoraKeychain.hpp"
#include "network/VelkoraRemoteConfigurationResponse.hpp"
#include "network/VelkoraUrls.hpp"
#include "support/CallsOver.hpp"
#include "support/Gate.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <iterator>
#include <set>
#include <mutex>

using namespace velkora;
using namespace nettest;
using velkora::testing::StubReply;
using Keys = VelkoraRemoteConfigurationResponse::KeychainKeys;
using Urls = VelkoraUrls::APIDestanations::Urls;

namespace {

// The stub services answer the configuration fetch on this path. Each test registers its reply
// under it and reads the sent requests back by it.
constexpr const char* kPath = "/velkora/v1/config";

// Counts reports of either kind, so a test can show that configure calls produced no track or
// incentive report.
class CountingDelegate : public VelkoraDelegate {
public:
    void trackResult(std::shared_ptr<const VelkoraTrackResponse>, std::optional<NSError>) override { ++reports; }
    void getIncentiveResult(std::shared_ptr<const VelkoraIncentiveResponse>, std::optional<NSError>) override {
        ++reports;
    }
    std::atomic<int> reports{0};
};

// Client, visitor and channel values are fixed. Only the account id and the preproduction flag
// vary, and the account id is what the fetch's body carries.
VelkoraConfigurations configuration(std::string accountId, bool isPreproduction = false) {
    return VelkoraConfigurationsAccess::make(std::move(accountId), std::string("client"), std::nullopt,
                                             std::string("visitor"), isPreproduction, std::nullopt,
                                             std::vector<std::string>{"web"}, nullptr);
}

// Gives the keychain account name under which the response type stores the given reply field.
const char* key(Keys k) { return VelkoraRemoteConfigurationResponse::rawValue(k); }

class ManagerRemoteConfiguration : public StubbedNetworkTest {
protected:
    std::shared_ptr<VelkoraManager> makeManager(platform::Keychain& keychain) {
        auto d = VelkoraManagerDependencies::standard();
        d.loggingVariable.reset();
        // The injected draw ignores its bounds and returns draw_, so each test chooses the
        // sampling outcome by setting draw_ before configuring.
        d.randomInRange = [this](std::int64_t, std::int64_t) { return draw_.load(); };
        d.session = session_;
        d.queue = queue_;
        d.keychain = &keychain;
        d.applyQueue = applyQueue_;
        return VelkoraManager::make(std::move(d));
    }

    /// Replies are applied on the apply queue after their fetch has finished: wait for that too.
    void awaitApplied() {
        // An empty sync block returns only once the apply queue reaches it, so apply steps queued
        // on it earlier have been handled.
        applyQueue_->sync([] {});
    }

    /// Makes the configure `calls` with the queue held, then lets their fetches run. The
    /// operations each call queued, in the order of the calls; the manager's own observer runs
    /// before any added later, so a finished fetch has been handled.
    std::vector<std::shared_ptr<platform::Operation>> configureHeld(const std::vector<std::function<void()>>& calls) {
        // Suspending first keeps every fetch queued, so the test can collect the operations and
        // attach observers before any of them runs.
        queue_->setSuspended(true);
        std::vector<std::shared_ptr<platform::Operation>> queued;
        for (const auto& call : calls) {
            call();
            for (const auto& operation : queue_->operations()) {
                // Only operations not seen before are appended, so each call's new fetch lands in
                // call order. A call that queued nothing adds nothing.
                if (std::find(queued.begin(), queued.end(), operation) == queued.end()) queued.push_back(operation);
            }
        }
        return queued;
    }

    void configureAndWait(VelkoraManager& manager, VelkoraConfigurations config,
                          std::shared_ptr<VelkoraDelegate> delegate = nullptr) {
        auto queued = configureHeld({[&] { manager.configure(std::move(config), std::move(delegate)); }});
        // A single configure call must queue exactly one fetch. The finish future is taken while
        // the queue is still suspended, so the finish cannot be missed.
        ASSERT_EQ(queued.size(), 1u);
        auto finished = whenFinished(queued[0]);
        queue_->setSuspended(false);
        await(finished);
        awaitApplied();
    }

    // Each test gets a queue of its own rather than the shared sdkQueue(), so suspending it
    // affects no other code.
    std::shared_ptr<platform::OperationQueue> queue_ = std::make_shared<VelkoraSDKQueue>();
    std::shared_ptr<platform::DispatchQueue> applyQueue_ = std::make_shared<platform::DispatchQueue>("tests.apply");
    // Value returned by the injected draw. It stays at zero unless a test sets it.
    std::atomic<std::int64_t> draw_{0};
};

}  // namespace

TEST_F(ManagerRemoteConfiguration, AReplyIsKeptItsFourHostsAreStoredAndTheSessionIsSampled) {
    services_.reply(kPath, StubReply::json(200, R"({"baseUrl":"main.remote","baseUrlPreprod":"pre.remote",
        "baseTrackUrl":"track.remote:8443","baseTrackUrlPreprod":"[::1]:9443",
        "baseCollectUrl":"collect.remote","baseCollectUrlPreprod":"collect-pre.remote","trackSessionPercent":100})"));
    auto manager = makeManager(keychain_);
    draw_ = 99;
    auto config = configuration("acc-42");
    configureAndWait(*manager, config);

    const auto sent = services_.requests(kPath);
    ASSERT_EQ(sent.size(), 1u);
    // The body holds only the account id and a fixed os value.
    EXPECT_EQ(nlohmann::json::parse(sent[0].body), (nlohmann::json{{"accountId", "acc-42"}, {"os", "iOS"}}));

    const auto kept = manager->remoteConfigurations();
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->baseUrl(), "main.remote");
    EXPECT_EQ(kept->trackSessionPercent(), 100);

    EXPECT_EQ(loadStringFromKeychain(key(Keys::baseUrl), keychain_), "main.remote");
    EXPECT_EQ(loadStringFromKeychain(key(Keys::basePreprodUrl), keychain_), "pre.remote");
    EXPECT_EQ(loadStringFromKeychain(key(Keys::baseTrackUrl), keychain_), "track.remote:8443");
    EXPECT_EQ(loadStringFromKeychain(key(Keys::basePreprodTrackUrl), keychain_), "[::1]:9443");
    EXPECT_EQ(loadStringFromKeychain(key(Keys::baseCollectUrl), keychain_), std::nullopt);
    EXPECT_EQ(loadStringFromKeychain(key(Keys::basePreprodCollectUrl), keychain_), std::nullopt);

    EXPECT_TRUE(VelkoraConfigurationsAccess::shouldTrackUser(config));  // draw 99 < 100

    // The kept reply now chooses the hosts of this manager's requests.
    EXPECT_EQ(Urls::connect(manager->hostEnvironment()).host(), "main.remote");
    // The collect host is never stored, but the kept reply still supplies it to this manager's
    // requests.
    EXPECT_EQ(Urls::collect(manager->hostEnvironment()).host(), "collect.remote");
    // The configuration fetch itself still goes to the stub services, so a reply cannot move where
    // configurations are fetched from.
    EXPECT_EQ(Urls::remoteConfigurations(manager->hostEnvironment()).host(), services_.hostPort());
}

TEST_F(ManagerRemoteConfiguration, TheSamplingIsDrawnAgainstThePercentage) {
    struct Row {
        std::int64_t percent;
        std::int64_t draw;
        bool sampled;
    };
    auto manager = makeManager(keychain_);
    // The rule is sampled when draw < percent. So 50/49 samples and 50/50 does not. A percent of
    // 150 with draw 99, and 100 with draw 0, both sample. Percents 0 and -5 never do.
    for (const auto& row : std::vector<Row>{{0, 0, false}, {50, 49, true}, {50, 50, false}, {150, 99, true},
                                            {-5, 0, false}, {100, 0, true}}) {
        SCOPED_TRACE(std::to_string(row.percent) + " / " + std::to_string(row.draw));
        services_.reply(kPath, StubReply::json(200, R"({"trackSessionPercent":)" + std::to_string(row.percent) + "}"));
        draw_ = row.draw;
        auto config = configuration("acc");
        // A fresh configuration is never sampled before its reply has been applied.
        EXPECT_FALSE(VelkoraConfigurationsAccess::shouldTrackUser(config));
        configureAndWait(*manager, config);
        EXPECT_EQ(VelkoraConfigurationsAccess::shouldTrackUser(config), row.sampled);
    }
}

// Whoever sees the new reply must see all it brought: a page view made as soon as the reply
// shows must already know whether the session is sampled.
TEST_F(ManagerRemoteConfiguration, AReplyShowsOnlyOnceItsSamplingIsDecided) {
    services_.reply(kPath, StubReply::json(200, R"({"trackSessionPercent":100})"));
    // Built without the test apply queue, so the standard one from the dependencies is used.
    auto d = VelkoraManagerDependencies::standard();
    d.loggingVariable.reset();
    d.randomInRange = [](std::int64_t, std::int64_t) -> std::int64_t {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));  // a slow draw widens any gap
        return 0;
    };
    d.session = session_;
    d.queue = queue_;
    d.keychain = &keychain_;
    auto manager = VelkoraManager::make(std::move(d));
    auto config = configuration("acc");
    manager->configure(config, nullptr);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // Polls until the reply shows. The check right after must already see the sampling decided,
    // even though the draw takes 300 ms.
    while (!manager->remoteConfigurations() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_TRUE(manager->remoteConfigurations());
    EXPECT_TRUE(VelkoraConfigurationsAccess::shouldTrackUser(config));
}

TEST_F(ManagerRemoteConfiguration, StoredHostsAreFoundByTheHostLookupAfterAFreshStart) {
    services_.reply(kPath, StubReply::json(200, R"({"baseUrl":"main.remote","baseUrlPreprod":"pre.remote",
        "baseTrackUrl":"track.remote","trackSessionPercent":5})"));
    {
        // The scope ends the first manager before the second starts, so only the keychain file
        // carries anything over.
        auto first = makeManager(keychain_);
        configureAndWait(*first, configuration("acc"));
        ASSERT_TRUE(first->remoteConfigurations());
    }

    // A new process: a new keychain object on the same file, a new manager, no reply yet.
    platform::Keychain reopened(storage_.path() / "keychain.json");
    settings_.update([](VelkoraSettings& s) { s.tolvermark = "127.0.0.1:1"; });  // this run's fetch fails
    auto second = makeManager(reopened);
    configureAndWait(*second, configuration("acc"));
    // The failed fetch leaves no kept reply, so each host below comes from the keychain file or
    // from settings.
    EXPECT_FALSE(second->remoteConfigurations());
    // Connect and incentive both use the stored base host.
    EXPECT_EQ(Urls::connect(second->hostEnvironment()).host(), "main.remote");
    EXPECT_EQ(Urls::incentive(second->hostEnvironment()).host(), "main.remote");
    EXPECT_EQ(Urls::track(second->hostEnvironment()).host(), "track.remote");
    EXPECT_EQ(Urls::collect(second->hostEnvironment()).host(), "127.0.0.1:1");  // never stored

    // With the preproduction flag the stored preproduction base host is used. No preproduction
    // track host was stored, so track falls back.
    configureAndWait(*second, configuration("acc", true));
    EXPECT_EQ(Urls::connect(second->hostEnvironment()).host(), "pre.remote");
    EXPECT_EQ(Urls::track(second->hostEnvironment()).host(), services_.hostPort());  // built-in reporting host
}

TEST_F(ManagerRemoteConfiguration, HostsThatAreNotBareHostsAreNeitherStoredNorUsed) {
    // Stores an earlier base host that a rejected reply must not overwrite.
    ASSERT_EQ(saveStringToKeychain(key(Keys::baseUrl), "old.remote", keychain_), platform::errSecSuccess);
    // A value with a path and query, or one with a user part, is not a bare host. pre.remote is a
    // bare host and is stored.
    services_.reply(kPath, StubReply::json(200, R"({"baseUrl":"evil.example/x?y","baseTrackUrl":"a@b",
        "baseUrlPreprod":"pre.remote"})"));
    auto manager = makeManager(keychain_);
    configureAndWait(*manager, configuration("acc"));

    ASSERT_TRUE(manager->remoteConfigurations());
    // The rejected baseUrl leaves the earlier value in place. The rejected track host stores
    // nothing at all.
    EXPECT_EQ(loadStringFromKeychain(key(Keys::baseUrl), keychain_), "old.remote");
    EXPECT_EQ(loadStringFromKeychain(key(Keys::baseTrackUrl), keychain_), std::nullopt);
    EXPECT_EQ(loadStringFromKeychain(key(Keys::basePreprodUrl), keychain_), "pre.remote");

    const auto environment = manager->hostEnvironment();
    EXPECT_EQ(Urls::connect(environment).host(), "old.remote");
    EXPECT_EQ(Urls::track(environment).host(), services_.hostPort());
    auto url = Urls::connect(environment).asURL();
    ASSERT_TRUE(url.ok());
    // The stored bare host becomes the host of an https URL with the connect path.
    EXPECT_EQ(url.url()->absoluteString(), "https://old.remote/connectV1");
}

TEST_F(ManagerRemoteConfiguration, OnlyTheReplyToTheLatestConfigureCallIsApplied) {
    // The first call's reply comes late; the second call's at once.
    services_.replyWith(kPath, [](const velkora::testing::StubRequest& request) {
        const auto account = nlohmann::json::parse(request.body)["accountId"].get<std::string>();
        if (account == "first") {
            // The 1500ms delay makes the first call's fetch finish after the second's.
            return StubReply::json(200, R"({"baseUrl":"first.remote","trackSessionPercent":100})").after(1500ms);
        }
        return StubReply::json(200, R"({"baseUrl":"second.remote","trackSessionPercent":0})");
    });
    auto manager = makeManager(keychain_);
    auto firstConfig = configuration("first");
    auto secondConfig = configuration("second");

    auto queued = configureHeld({[&] { manager->configure(firstConfig, nullptr); },
                                 [&] { manager->configure(secondConfig, nullptr); }});
    ASSERT_EQ(queued.size(), 2u);
    std::mutex mutex;
    std::vector<int> finishOrder;
    std::vector<std::future<Finish>> finishes;
    for (int i = 0; i < 2; ++i) {
        // These observers record the order in which the two fetches finish.
        queued[i]->addDidFinishObserver([&, i](const auto&, const auto&) {
            std::lock_guard lock(mutex);
            finishOrder.push_back(i);
        });
        finishes.push_back(whenFinished(queued[i]));
    }
    queue_->setSuspended(false);
    for (auto& finished : finishes) await(finished);
    awaitApplied();
    EXPECT_EQ(services_.requests(kPath).size(), 2u);
    EXPECT_EQ(finishOrder, (std::vector<int>{1, 0}));  // the first call's reply arrived last

    const auto kept = manager->remoteConfigurations();
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->baseUrl(), "second.remote");
    EXPECT_EQ(loadStringFromKeychain(key(Keys::baseUrl), keychain_), "second.remote");
    // Neither configuration is sampled. The draw is 0, so the second reply's 0 percent leaves it
    // unsampled. The first reply's 100 percent would have sampled, so it was not applied.
    EXPECT_FALSE(VelkoraConfigurationsAccess::shouldTrackUser(secondConfig));
    EXPECT_FALSE(VelkoraConfigurationsAccess::shouldTrackUser(firstConfig));
}

TEST_F(ManagerRemoteConfiguration, AFailedFetchChangesNothingAndReportsNothing) {
    auto manager = makeManager(keychain_);
    services_.reply(kPath, StubReply::json(200, R"({"baseUrl":"kept.remote","trackSessionPercent":100})"));
    // A good reply is kept first, so each failure below can be checked against it.
    configureAndWait(*manager, configuration("acc"));
    const auto kept = manager->remoteConfigurations();
    ASSERT_TRUE(kept);

    auto delegate = std::make_shared<CountingDelegate>();
    struct Row {
        const char* name;
        std::function<void()> arrange;
    };
    const std::vector<Row> rows = {
        {"500 with a configuration body",
         [&] { services_.reply(kPath, StubReply::json(500, R"({"baseUrl":"evil.remote","trackSessionPercent":100})")); }},
        {"body that does not decode", [&] { services_.reply(kPath, StubReply::json(200, R"({"baseUrl":1})")); }},
        {"connection dropped", [&] { services_.reply(kPath, StubReply::drop()); }},
        {"probe host unreachable",
         [&] { settings_.update([](VelkoraSettings& s) { s.reachabilityProbeURL = "file:///probe"; }); }},
    };
    // Draw 0 samples any applied reply with a positive percent, so a failed fetch that was applied
    // would show in shouldTrackUser.
    draw_ = 0;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        row.arrange();
        auto config = configuration("acc");
        configureAndWait(*manager, config, delegate);
        // This compares pointers, so the very same kept reply object must remain.
        EXPECT_EQ(manager->remoteConfigurations(), kept);
        EXPECT_EQ(loadStringFromKeychain(key(Keys::baseUrl), keychain_), "kept.remote");
        EXPECT_FALSE(VelkoraConfigurationsAccess::shouldTrackUser(config));
    }
    // The delegate saw no report across all four failing configure calls.
    EXPECT_EQ(delegate->reports.load(), 0);
}

TEST_F(ManagerRemoteConfiguration, EveryConfigureCallFetchesWhateverTheConfigurationHolds) {
    services_.reply(kPath, StubReply::json(200, "{}"));
    auto manager = makeManager(keychain_);
    // Empty account id and no client or channels, yet a fetch is still made for it.
    auto unconfigured = VelkoraConfigurationsAccess::make("", std::nullopt, std::nullopt, std::string("v"), false,
                                                          std::nullopt, std::nullopt, nullptr);
    auto queued = configureHeld({[&] { manager->configure(unconfigured, nullptr); },
                                 [&] { manager->configure(unconfigured, nullptr); },
                                 [&] { manager->configure(configuration("acc-3"), nullptr); }});
    ASSERT_EQ(queued.size(), 3u);
    std::vector<std::future<Finish>> finishes;
    for (const auto& operation : queued) finishes.push_back(whenFinished(operation));
    queue_->setSuspended(false);
    for (auto& finished : finishes) await(finished);
    awaitApplied();
    std::multiset<std::string> accounts;
    for (const auto& request : services_.requests(kPath)) {
        accounts.insert(nlohmann::json::parse(request.body)["accountId"].get<std::string>());
    }
    // The fetches may run in any order, so only how many times each account was sent is compared.
    EXPECT_EQ(accounts, (std::multiset<std::string>{"", "", "acc-3"}));

    // An empty reply is applied: kept, nothing stored, never sampled.
    const auto kept = manager->remoteConfigurations();
    ASSERT_TRUE(kept);
    EXPECT_FALSE(kept->baseUrl());
    EXPECT_EQ(loadStringFromKeychain(key(Keys::baseUrl), keychain_), std::nullopt);
}

// A configure call made while an older call's reply is being applied: the old reply must not
// reach the keychain (where every later launch would find its hosts) nor draw the sampling.
TEST_F(ManagerRemoteConfiguration, AConfigureCallDuringTheApplyStepStopsItBeforeItStoresOrDraws) {
    // The second call's reply is held until the test has taken that call's fetch.
    auto held = std::make_shared<velkora::testing::Gate>();
    // Runs on the stub's thread. The new account's reply blocks on the gate until the test opens
    // it.
    services_.replyWith(kPath, [held](const velkora::testing::StubRequest& request) {
        const auto account = nlohmann::json::parse(request.body)["accountId"].get<std::string>();
        if (account == "old") {
            return StubReply::json(200, R"({"baseUrl":"old.remote","baseTrackUrl":"old-track.remote",
                "trackSessionPercent":100})");
        }
        held->wait();
        return StubReply::json(200, R"({"baseUrl":"new.remote","trackSessionPercent":100})");
    });
    auto oldConfig = configuration("old");
    auto newConfig = configuration("new");
    std::shared_ptr<VelkoraManager> manager;
    // Counts apply steps that reach the store point, and gates the re-entry to the first of them.
    std::atomic<int> applySteps{0};
    auto d = VelkoraManagerDependencies::standard();
    d.loggingVariable.reset();
    d.randomInRange = [](std::int64_t, std::int64_t) -> std::int64_t { return 0; };
    d.session = session_;
    d.queue = queue_;
    d.keychain = &keychain_;
    d.applyQueue = applyQueue_;
    // The old reply's apply step has taken its configuration: now the app configures again.
    d.willStoreRemoteConfigurations = [&] {
        // Only the first apply step, for the old reply, configures again. The second, for the new
        // reply, goes on to store.
        if (applySteps++ == 0) manager->configure(newConfig, nullptr);
    };
    manager = VelkoraManager::make(std::move(d));

    configureAndWait(*manager, oldConfig);
    // The old reply's apply step has run, and with it the second call, which queued its fetch.
    const auto secondFetch = queue_->operations();
    held->open();
    ASSERT_EQ(secondFetch.size(), 1u);
    // Over: its observer has queued the second apply step.
    ASSERT_TRUE(velkora::testing::operationsOver(secondFetch, std::chrono::seconds(30)));
    EXPECT_EQ(services_.requests(kPath).size(), 2u);
    awaitApplied();
    ASSERT_EQ(applySteps.load(), 2);

    EXPECT_EQ(loadStringFromKeychain(key(Keys::baseTrackUrl), keychain_), std::nullopt);
    // The old reply's track host is checked through the keychain API. The raw file text must also
    // contain no "old" substring anywhere.
    std::ifstream stored(storage_.path() / "keychain.json");
    const std::string onDisk((std::istreambuf_iterator<char>(stored)), std::istreambuf_iterator<char>());
    EXPECT_EQ(onDisk.find("old"), std::string::npos) << onDisk;
    EXPECT_EQ(loadStringFromKeychain(key(Keys::baseUrl), keychain_), "new.remote");
    EXPECT_FALSE(VelkoraConfigurationsAccess::shouldTrackUser(oldConfig)) << "the old reply drew the sampling";
    EXPECT_TRUE(VelkoraConfigurationsAccess::shouldTrackUser(newConfig));
    ASSERT_TRUE(manager->remoteConfigurations());
    EXPECT_EQ(manager->remoteConfigurations()->baseUrl(), "new.remote");
}
