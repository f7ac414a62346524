// Store files as an app on a device finds them: damaged, written by another version, replaced
// by something that is not a file, or locked by another process. Nothing stored is lost,
// nothing blocks, and whatever cannot be used is left for a human to look at.
#include "platform/storage/Keychain.hpp"
#include "platform/storage/StoreFile.hpp"
#include "platform/storage/UserDefaults.hpp"

#include "platform/storage/StoreTestSupport.hpp"
#include "support/TempDir.hpp"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <csignal>

#include <atomic>

namespace velkora::platform {
namespace {

using namespace velkora::testing;
using namespace std::chrono_literals;

/// One of the two stores, seen through what the table needs of it.
struct StoreUnderTest {
    const char* name;
    const char* fileName;
    std::vector<std::string> records;  ///< what the good file holds
    std::string badRecord;             ///< a record of a wrong kind
    std::string storedValue;           ///< the value of `storedKey` in `records`
    std::string storedKey;
    std::function<std::shared_ptr<void>(const std::filesystem::path&)> open;
    std::function<std::optional<std::string>(void*, const std::string&)> read;
    std::function<void(void*, const std::string&, const std::string&)> write;
};

std::vector<StoreUnderTest> stores() {
    StoreUnderTest defaults{
        "user defaults",
        "user-defaults.json",
        {R"({"key": "com.quendix.velkora.uuidKey", "value": "STORED-VISITOR-ID"})", R"({"key": "other", "value": "kept"})"},
        R"({"key": "broken", "value": 7})",
        "STORED-VISITOR-ID",
        "com.quendix.velkora.uuidKey",
        [](const std::filesystem::path& file) { return std::static_pointer_cast<void>(std::make_shared<UserDefaults>(file)); },
        [](void* store, const std::string& key) { return static_cast<UserDefaults*>(store)->string(key); },
        [](void* store, const std::string& key, const std::string& value) {
            (void)static_cast<UserDefaults*>(store)->set(key, value);
        },
    };
    StoreUnderTest keychain{
        "keychain",
        "keychain.json",
        {R"({"class": "genericPassword", "account": "com.quendix.baseUrl", "data": "stored.host.test"})"},
        R"({"class": "vault", "account": "broken", "data": "x"})",
        "stored.host.test",
        "com.quendix.baseUrl",
        [](const std::filesystem::path& file) { return std::static_pointer_cast<void>(std::make_shared<Keychain>(file)); },
        [](void* store, const std::string& account) {
            return static_cast<Keychain*>(store)
                ->copyMatching(KeychainQuery{KeychainItemClass::genericPassword, account, std::nullopt, true})
                .data;
        },
        [](void* store, const std::string& account, const std::string& data) {
            (void)static_cast<Keychain*>(store)->add(KeychainQuery{KeychainItemClass::genericPassword, account, data});
        },
    };
    return {defaults, keychain};
}

void PrintTo(const StoreUnderTest& store, std::ostream* out) { *out << store.name; }

class DamagedStoreFiles : public ::testing::TestWithParam<StoreUnderTest> {};

TEST_P(DamagedStoreFiles, NothingStoredIsLostNothingBlocksAndEachProblemIsLoggedOnce) {
    const auto& store = GetParam();
    for (const auto& row : damageCases()) {
        SCOPED_TRACE(row.name);
        TempDir dir;
        const auto file = dir.path() / "velkora" / store.fileName;
        std::unique_ptr<HeldLock> lock;
        const std::string before = applyDamage(file, row.damage, store.records, store.badRecord, lock);
        if (row.damage == Damage::lockHeld) ASSERT_TRUE(lock && lock->held());
        // As root a file of mode 000 reads like any other: then it is simply a good file.
        const bool unreadable = row.damage == Damage::unreadable && !readsUnreadableFiles(file);
        const bool memoryOnly = unreadable || row.damage == Damage::newerVersion || row.damage == Damage::fifo ||
                                row.damage == Damage::symlinkToFifo || row.damage == Damage::directory;
        const bool valueReadable = holdsStoredValue(row.damage) && !memoryOnly;

        LogCapture log;
        auto opened = store.open(file);
        struct Seen {
            std::optional<std::string> found;
            std::optional<std::string> written;
        };
        auto seen = std::make_shared<Seen>();  // shared with the thread, which is left behind if it blocks
        const bool returned = returnsWithin(20s, [opened, store, seen] {
            seen->found = store.read(opened.get(), store.storedKey);
            store.write(opened.get(), "later", "written later");
            store.write(opened.get(), "later still", "written later still");
            seen->written = store.read(opened.get(), "later");
        });
        ASSERT_TRUE(returned) << "the store blocked";
        const auto found = seen->found;
        const auto written = seen->written;

        EXPECT_EQ(found, valueReadable ? std::optional<std::string>(store.storedValue) : std::nullopt);
        EXPECT_EQ(written, "written later") << "a value is kept in memory at least";

        if (unreadable) ::chmod(file.c_str(), 0600);  // to look at it
        if (memoryOnly || row.damage == Damage::lockHeld) {
            struct stat info {};
            ASSERT_EQ(::lstat(file.c_str(), &info), 0);
            switch (row.damage) {
                case Damage::fifo: EXPECT_TRUE(S_ISFIFO(info.st_mode)); break;
                case Damage::symlinkToFifo: EXPECT_TRUE(S_ISLNK(info.st_mode)); break;
                case Damage::directory: EXPECT_TRUE(S_ISDIR(info.st_mode)); break;
                default: EXPECT_EQ(readFileBytes(file), before) << "the file was overwritten"; break;
            }
        } else {
            const std::string after = readFileBytes(file);
            EXPECT_NE(after.find("written later still"), std::string::npos) << after;
            if (holdsStoredValue(row.damage)) {
                EXPECT_NE(after.find(store.storedValue), std::string::npos) << after;
            }
            if (row.damage == Damage::badRecord) {
                // The record that did not decode is written back as it was.
                EXPECT_NE(after.find("\"broken\""), std::string::npos) << after;
                EXPECT_EQ(opened ? store.read(opened.get(), "broken") : std::nullopt, std::nullopt);
            }
        }
        if (isKeptAside(row.damage)) {
            const auto aside = keptAside(file);
            EXPECT_EQ(aside.size(), 1u);
            if (!aside.empty()) EXPECT_EQ(readFileBytes(aside[0]), before);
        } else {
            EXPECT_TRUE(keptAside(file).empty());
        }

        const bool goodAfterAll = row.damage == Damage::unreadable && !unreadable;
        if (!goodAfterAll) EXPECT_GE(log.count(file.string()), 1u) << "the problem is logged";
        if (memoryOnly) {
            EXPECT_EQ(log.count("keeps its values in memory"), 1u) << log.joined();
        }
        EXPECT_EQ(log.count("STORED"), 0u) << "no stored value is logged: " << log.joined();

        if (row.damage == Damage::lockHeld) {
            // Once the other process lets go, writes reach the file again, the stored value with them.
            lock->release();
            store.write(opened.get(), "after release", "written after release");
            const std::string after = readFileBytes(file);
            EXPECT_NE(after.find("written after release"), std::string::npos) << after;
            EXPECT_NE(after.find(store.storedValue), std::string::npos) << after;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(BothStores, DamagedStoreFiles, ::testing::ValuesIn(stores()),
                         [](const auto& info) { return std::string(info.param.name == std::string("keychain") ? "Keychain" : "UserDefaults"); });

/// Starts a write of `file` in a child process that is killed by the file size limit in the
/// middle of it, as a crash or a power cut would end it. The names of the files the write
/// left beside the store (its temporary file).
std::vector<std::string> interruptWrite(const std::filesystem::path& file) {
    std::vector<std::string> before;
    for (const auto& entry : std::filesystem::directory_iterator(file.parent_path())) {
        before.push_back(entry.path().filename().string());
    }
    const pid_t child = ::fork();
    if (child == 0) {
        const rlimit noCore{0, 0};
        ::setrlimit(RLIMIT_CORE, &noCore);
        std::signal(SIGXFSZ, SIG_DFL);
        const rlimit small{64, 64};
        ::setrlimit(RLIMIT_FSIZE, &small);
        UserDefaults defaults(file);
        (void)defaults.set("interrupted", std::string(4096, 'x'));
        ::_exit(0);
    }
    int status = 0;
    EXPECT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGXFSZ) << "the write was not interrupted: " << status;
    std::vector<std::string> left;
    for (const auto& entry : std::filesystem::directory_iterator(file.parent_path())) {
        const auto name = entry.path().filename().string();
        if (std::find(before.begin(), before.end(), name) == before.end() && !name.ends_with(".lock")) left.push_back(name);
    }
    return left;
}

TEST(StoreLeftovers, OnlyTemporaryFilesOfInterruptedWritesGoAtTheNextWrite) {
    TempDir dir;
    const auto file = dir.path() / "user-defaults.json";
    // Files beside the store that the library did not make, some of them with names of the
    // shape its temporary files once had.
    const std::vector<std::string> others = {
        "user-defaults.json.backup",  "user-defaults.json.2026Q1",  "user-defaults.json.Ab3xZ9",
        "user-defaults.json.damaged-20260101T000000Z", "user-defaults.json.velkora-tmp-", "keychain.json.Qw12Er",
    };
    for (const auto& name : others) writeFileBytes(dir.path() / name, "kept for a human: " + name);

    const auto leftovers = interruptWrite(file);
    ASSERT_EQ(leftovers.size(), 1u) << "the interrupted write leaves its temporary file";
    const auto keychainLeftovers = interruptWrite(dir.path() / "keychain.json");
    ASSERT_EQ(keychainLeftovers.size(), 1u);

    UserDefaults defaults(file);
    ASSERT_TRUE(defaults.set("a", "1"));
    EXPECT_FALSE(std::filesystem::exists(dir.path() / leftovers[0])) << leftovers[0];
    EXPECT_TRUE(std::filesystem::exists(dir.path() / keychainLeftovers[0])) << "another store's leftover is its own";
    for (const auto& name : others) {
        EXPECT_EQ(readFileBytes(dir.path() / name), "kept for a human: " + name) << name;
    }
}

TEST(StoreLogging, AFreshInstallationSaysNothingAndNothingGoesToStandardErrorWithLoggingOff) {
    TempDir dir;
    {
        ::testing::internal::CaptureStderr();
        UserDefaults defaults(dir.path() / "velkora" / "user-defaults.json");
        Keychain keychain(dir.path() / "velkora" / "keychain.json");
        EXPECT_EQ(defaults.string("k"), std::nullopt);
        EXPECT_EQ(keychain.copyMatching(KeychainQuery{KeychainItemClass::genericPassword, "k"}).status, errSecItemNotFound);
        std::filesystem::create_directories(dir.path() / "elsewhere" / "keychain.json");  // a folder in its place
        Keychain broken(dir.path() / "elsewhere" / "keychain.json");
        for (int i = 0; i < 3; ++i) (void)broken.add(KeychainQuery{KeychainItemClass::genericPassword, "k" + std::to_string(i)});
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    }
    TempDir fresh;
    LogCapture log;
    UserDefaults defaults(fresh.path() / "user-defaults.json");
    Keychain keychain(fresh.path() / "keychain.json");
    EXPECT_EQ(defaults.string("k"), std::nullopt);
    EXPECT_EQ(keychain.copyMatching(KeychainQuery{KeychainItemClass::genericPassword, "k"}).status, errSecItemNotFound);
    EXPECT_TRUE(defaults.set("k", "v"));
    EXPECT_TRUE(log.lines().empty()) << "a missing file on a fresh installation is not worth a line: " << log.joined();
}

TEST(StoreLocking, LookupsNeverWaitForAChangeThatWaitsForTheLock) {
    TempDir dir;
    const auto file = dir.path() / "keychain.json";
    Keychain keychain(file);
    ASSERT_EQ(keychain.add(KeychainQuery{KeychainItemClass::genericPassword, "host", std::string("h")}), errSecSuccess);
    HeldLock other(file);
    ASSERT_TRUE(other.held());
    std::atomic<bool> added{false};
    std::thread adding([&] {
        (void)keychain.add(KeychainQuery{KeychainItemClass::genericPassword, "new", std::string("n")});
        added = true;
    });
    std::this_thread::sleep_for(100ms);  // the add is waiting for the lock by now
    auto found = std::make_shared<KeychainResult>();
    const bool returned = returnsWithin(20s, [&keychain, found] {
        *found = keychain.copyMatching(KeychainQuery{KeychainItemClass::genericPassword, "host", std::nullopt, true});
    });
    if (!returned) {
        ADD_FAILURE() << "the lookup waited for the lock";
        other.release();  // lets both go before the keychain does
        adding.join();
        std::this_thread::sleep_for(500ms);
        return;
    }
    EXPECT_FALSE(added.load()) << "the lookup waited for the add";
    EXPECT_EQ(found->data, "h");
    adding.join();
    // Past the bound the add was made in memory only: the file still holds what it held.
    EXPECT_EQ(keychain.copyMatching(KeychainQuery{KeychainItemClass::genericPassword, "new"}).status, errSecSuccess);
    EXPECT_EQ(readFileBytes(file).find("\"new\""), std::string::npos);
}

}  // namespace
}  // namespace velkora::platform
