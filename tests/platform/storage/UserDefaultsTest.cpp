/*
 * Tests UserDefaults, a store of byte-string values under byte-string keys kept in memory and in a
 * JSON file, and the storageDirectory lookup that places that file. Tests create stores on a path
 * in a temporary directory, call set, string and findOrStore, then open a new store on the same
 * path to see what reached disk. They check permissions and leftovers, damaged and undecodable
 * content, missing or unusable locations, failed writes, several stores on one file across
 * threads, and the shared standard instance. set returns false whenever a value was kept in memory
 * but not written.
 */
#include "platform/storage/StoreFile.hpp"
#include "platform/storage/UserDefaults.hpp"

#include "platform/storage/StoreTestSupport.hpp"
#include "support/TempDir.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdlib>
#include <set>
#include <thread>
#include <vector>

namespace velkora::platform {
namespace {

using velkora::testing::TempDir;
using velkora::testing::kDamagedContents;
using velkora::testing::keptAside;
using velkora::testing::LogCapture;
using velkora::testing::NoFileGrowth;
using velkora::testing::permissionBits;
using velkora::testing::readFileBytes;
using velkora::testing::strayFiles;
using velkora::testing::writeFileBytes;

class UserDefaultsTest : public ::testing::Test {
protected:
    TempDir dir;
    // Two folder levels are missing above the file, so the store must create both. The innermost
    // folder is expected to be mode 0700.
    std::filesystem::path file = dir.path() / "nested" / "folder" / "user-defaults.json";
};

// Three stores in turn stand for three launches. An empty string is a value distinct from absence,
// and setting nullopt removes the key, which the third store confirms on disk.
TEST_F(UserDefaultsTest, ValuesSurviveIntoTheNextLaunch) {
    {
        UserDefaults first(file);
        EXPECT_EQ(first.string("com.quendix.velkora.uuidKey"), std::nullopt);
        EXPECT_TRUE(first.set("com.quendix.velkora.uuidKey", "6F1C2B3A-0000-4000-8000-000000000001"));
        EXPECT_TRUE(first.set("other", ""));
        EXPECT_EQ(first.string("other"), "");
    }
    {
        UserDefaults second(file);
        EXPECT_EQ(second.string("com.quendix.velkora.uuidKey"), "6F1C2B3A-0000-4000-8000-000000000001");
        EXPECT_EQ(second.string("other"), "");
        EXPECT_TRUE(second.set("other", std::nullopt));
        EXPECT_EQ(second.string("other"), std::nullopt);
    }
    UserDefaults third(file);
    EXPECT_EQ(third.string("other"), std::nullopt);
    EXPECT_EQ(third.string("com.quendix.velkora.uuidKey"), "6F1C2B3A-0000-4000-8000-000000000001");
}

TEST_F(UserDefaultsTest, FileIsPrivateAndReplacedWithoutLeftovers) {
    UserDefaults defaults(file);
    // Two sets replace the file twice, and neither replace may leave a temporary file behind.
    ASSERT_TRUE(defaults.set("a", "1"));
    ASSERT_TRUE(defaults.set("a", "2"));
    EXPECT_EQ(permissionBits(file), 0600u);
    EXPECT_EQ(permissionBits(file.parent_path()), 0700u);
    EXPECT_EQ(strayFiles(file.parent_path(), file), 0);
}

TEST_F(UserDefaultsTest, AnyBytesSurviveTheFile) {
    // The key has an embedded zero byte and a byte invalid in UTF-8, kept by its explicit length
    // of 4. The value adds quotes and a newline, which the JSON file must carry back unchanged.
    const std::string key("k\xff\x00y", 4);
    const std::string value("\x80 binary \x00\xc3\x28 and \"quotes\"\n", 27);
    {
        UserDefaults defaults(file);
        ASSERT_TRUE(defaults.set(key, value));
        ASSERT_TRUE(defaults.set("plain", "héllo"));
    }
    UserDefaults later(file);
    EXPECT_EQ(later.string(key), value);
    EXPECT_EQ(later.string("plain"), "héllo");
}

// Each damaged content reads as empty with one log line naming the path. The next set writes a
// good file and moves the damaged bytes, unchanged, to one aside file, removed so every round
// expects exactly one.
TEST_F(UserDefaultsTest, DamagedFileReadsAsEmptyIsLoggedAndKeptAsideByTheNextWrite) {
    std::filesystem::create_directories(file.parent_path());
    for (const char* damaged : kDamagedContents) {
        SCOPED_TRACE(damaged);
        writeFileBytes(file, damaged);
        LogCapture log;
        UserDefaults defaults(file);
        EXPECT_EQ(defaults.string("a"), std::nullopt);
        EXPECT_EQ(log.count(file.string()), 1u) << log.joined();

        EXPECT_TRUE(defaults.set("a", "repaired"));
        UserDefaults next(file);
        EXPECT_EQ(next.string("a"), "repaired");
        const auto aside = keptAside(file);
        ASSERT_EQ(aside.size(), 1u);
        EXPECT_EQ(readFileBytes(aside[0]), damaged);
        std::filesystem::remove(aside[0]);
    }
}

TEST_F(UserDefaultsTest, RecordsThatDoNotDecodeAreSkippedAndWrittenBackAsFound) {
    std::filesystem::create_directories(file.parent_path());
    // These are a bare number, a record without a value, a number value, and a base64 value with
    // no base64 characters. The last has an extra field, which must not stop it from decoding.
    const std::vector<std::string> undecodable = {
        "42", R"({"key":"a"})", R"({"key":"b","value":7})", R"({"key":"c","value":{"base64":"%%%"}})",
        R"({"key":"d","value":"v","extra":[1,2]})"};
    std::string document = R"({"version":1,"records":[{"key":"good","value":"kept"})";
    for (const auto& record : undecodable) document += "," + record;
    document += "]}";
    writeFileBytes(file, document);
    {
        LogCapture log;
        UserDefaults defaults(file);
        EXPECT_EQ(defaults.string("good"), "kept");
        EXPECT_EQ(defaults.string("d"), "v") << "extra fields do not stop a record";
        EXPECT_EQ(defaults.string("b"), std::nullopt);
        // All the skipped records share a single log line rather than one each.
        EXPECT_EQ(log.count("could not be read"), 1u) << log.joined();
        EXPECT_TRUE(defaults.set("new", "value"));
    }
    // After the write the file must still hold each skipped record as an equal JSON value.
    const auto written = nlohmann::json::parse(readFileBytes(file));
    for (const auto& record : undecodable) {
        const auto expected = nlohmann::json::parse(record);
        if (expected.contains("extra")) continue;  // decoded, so written as the store writes it
        EXPECT_NE(std::find(written["records"].begin(), written["records"].end(), expected), written["records"].end())
            << record << " is not in " << written.dump();
    }
    UserDefaults later(file);
    EXPECT_EQ(later.string("good"), "kept");
    EXPECT_EQ(later.string("new"), "value");
}

TEST_F(UserDefaultsTest, FileThatCannotBeReadIsNeverWrittenAndValuesLiveInMemory) {
    // A directory at the file path makes every set return false and log once, while values still
    // land in memory.
    std::filesystem::create_directories(file);  // a folder where the file should be
    LogCapture log;
    UserDefaults defaults(file);
    EXPECT_EQ(defaults.string("a"), std::nullopt);
    EXPECT_FALSE(defaults.set("a", "kept"));
    EXPECT_FALSE(defaults.set("b", "kept too"));
    EXPECT_EQ(log.count("not a regular file"), 1u) << log.joined();
    EXPECT_EQ(defaults.string("a"), "kept");
    EXPECT_TRUE(std::filesystem::is_directory(file));
    // Nothing is created beside the directory.
    EXPECT_EQ(strayFiles(file.parent_path(), file), 0);
}

TEST_F(UserDefaultsTest, AFailedWriteKeepsTheValueInMemoryAndTheFileAsItWas) {
    UserDefaults defaults(file);
    ASSERT_TRUE(defaults.set("a", "on disk"));
    const std::string before = readFileBytes(file);
    {
        NoFileGrowth full;
        LogCapture log;
        EXPECT_FALSE(defaults.set("a", "in memory"));
        EXPECT_EQ(log.count("unchanged"), 1u) << log.joined();
    }
    EXPECT_EQ(defaults.string("a"), "in memory");
    EXPECT_EQ(readFileBytes(file), before);
    EXPECT_EQ(strayFiles(file.parent_path(), file), 0);
}

TEST_F(UserDefaultsTest, WithoutAStorageFolderValuesLiveInMemoryOnly) {
    const auto before = std::filesystem::current_path();
    // With no storage folder, any relative write would land in the working directory. Switching it
    // to the temporary directory lets the emptiness check catch that.
    std::filesystem::current_path(dir.path());
    UserDefaults defaults{std::filesystem::path()};
    LogCapture log;
    EXPECT_FALSE(defaults.set("a", "memory"));
    EXPECT_EQ(log.count("no storage folder"), 1u) << log.joined();
    EXPECT_EQ(defaults.string("a"), "memory");
    EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
    std::filesystem::current_path(before);
}

TEST_F(UserDefaultsTest, FindOrStoreAgreesOnOneValueAcrossStoresAndThreads) {
    for (int round = 0; round < 5; ++round) {
        SCOPED_TRACE(round);
        // Each round starts with no file, so some thread's maker must create the value the rest
        // then agree on.
        std::filesystem::remove_all(file.parent_path());
        // Stores on one file stand for processes: each has its own memory and its own lock.
        std::vector<std::unique_ptr<UserDefaults>> stores;
        for (int i = 0; i < 4; ++i) stores.push_back(std::make_unique<UserDefaults>(file));
        std::vector<std::string> got(8);
        std::vector<std::thread> threads;
        for (int t = 0; t < 8; ++t) {
            threads.emplace_back([&, t] {
                // Thread t uses store t % 4, so each store is shared by two threads.
                got[t] = stores[t % 4]->findOrStore("id", [t] { return "made-by-" + std::to_string(t); });
            });
        }
        for (auto& thread : threads) thread.join();
        EXPECT_EQ(std::set<std::string>(got.begin(), got.end()).size(), 1u);
        // A fresh store must read from the file the same value every thread received.
        EXPECT_EQ(UserDefaults(file).string("id"), got[0]);
    }
}

TEST_F(UserDefaultsTest, ReadsComeFromMemoryButWritesKeepWhatOthersWrote) {
    UserDefaults app(file);
    ASSERT_TRUE(app.set("visitor", "first"));
    UserDefaults other(file);  // another process on the same file
    ASSERT_TRUE(other.set("visitor", "changed elsewhere"));
    ASSERT_TRUE(other.set("extra", "x"));

    // app reads from what it loaded, so the other store's change is not yet seen.
    EXPECT_EQ(app.string("visitor"), "first");  // no disk read after the first
    // Its next set takes in the file as other left it, so other's keys and its newer visitor value
    // appear alongside mine.
    ASSERT_TRUE(app.set("mine", "y"));
    EXPECT_EQ(app.string("extra"), "x");
    EXPECT_EQ(app.string("visitor"), "changed elsewhere");

    UserDefaults later(file);
    EXPECT_EQ(later.string("extra"), "x");
    EXPECT_EQ(later.string("mine"), "y");
}

// Six threads, three per store, each set 15 distinct keys and read them back. A later store must
// find all 90, so no replace dropped another writer's keys.
TEST_F(UserDefaultsTest, ConcurrentWritersOfTwoStoresLoseNothing) {
    UserDefaults one(file);
    UserDefaults two(file);
    constexpr int kThreadsPerStore = 3;
    constexpr int kKeysPerThread = 15;
    std::vector<std::thread> threads;
    for (int t = 0; t < 2 * kThreadsPerStore; ++t) {
        threads.emplace_back([&, t] {
            UserDefaults& store = t % 2 == 0 ? one : two;
            for (int k = 0; k < kKeysPerThread; ++k) {
                const std::string key = "t" + std::to_string(t) + "-" + std::to_string(k);
                EXPECT_TRUE(store.set(key, key + "-value"));
                EXPECT_EQ(store.string(key), key + "-value");
            }
        });
    }
    for (auto& thread : threads) thread.join();
    UserDefaults later(file);
    for (int t = 0; t < 2 * kThreadsPerStore; ++t) {
        for (int k = 0; k < kKeysPerThread; ++k) {
            const std::string key = "t" + std::to_string(t) + "-" + std::to_string(k);
            EXPECT_EQ(later.string(key), key + "-value") << key;
        }
    }
    EXPECT_EQ(strayFiles(file.parent_path(), file), 0);
}

TEST(StorageDirectoryTest, SettingThenXdgThenHome) {
    // Puts a variable back as it was, unsetting it when it had been absent.
    auto restore = [](const char* name, const char* saved) {
        if (saved) {
            ::setenv(name, saved, 1);
        } else {
            ::unsetenv(name);
        }
    };
    // setenv may invalidate pointers from getenv, so the old values are copied into strings before
    // the environment changes.
    const char* savedXdg = std::getenv("XDG_DATA_HOME");
    const std::string xdgCopy = savedXdg ? savedXdg : "";
    const char* savedHome = std::getenv("HOME");
    const std::string homeCopy = savedHome ? savedHome : "";

    VelkoraSettings settings;
    ::setenv("XDG_DATA_HOME", "/xdg/data", 1);
    ::setenv("HOME", "/home/shopper", 1);
    settings.storageDirectory = "/chosen/by/app";
    // The setting wins over both variables; once cleared, an absolute XDG_DATA_HOME gets a velkora
    // folder.
    EXPECT_EQ(storageDirectory(settings), std::filesystem::path("/chosen/by/app"));
    settings.storageDirectory.clear();
    EXPECT_EQ(storageDirectory(settings), std::filesystem::path("/xdg/data/velkora"));
    ::setenv("XDG_DATA_HOME", "relative/ignored", 1);
    EXPECT_EQ(storageDirectory(settings), std::filesystem::path("/home/shopper/.local/share/velkora"));
    ::unsetenv("XDG_DATA_HOME");
    EXPECT_EQ(storageDirectory(settings), std::filesystem::path("/home/shopper/.local/share/velkora"));

    restore("XDG_DATA_HOME", savedXdg ? xdgCopy.c_str() : nullptr);
    restore("HOME", savedHome ? homeCopy.c_str() : nullptr);
}

TEST(UserDefaultsStandardTest, LivesInTheStorageDirectoryOfTheSettings) {
    TempDir dir;
    auto settings = VelkoraSettings::current();
    settings.storageDirectory = (dir.path() / "store").string();
    // The storage directory is set before standard() is asked for. Its file must lie in that
    // directory, and two calls must return the same object.
    VelkoraSettings::set(settings);

    UserDefaults& standard = UserDefaults::standard();
    EXPECT_EQ(&standard, &UserDefaults::standard());
    EXPECT_EQ(standard.file(), dir.path() / "store" / "user-defaults.json");
    ASSERT_TRUE(standard.set("key", "value"));
    // A separate store on that file reads the value, so the set reached disk.
    EXPECT_EQ(UserDefaults(standard.file()).string("key"), "value");
}

}  // namespace
}  // namespace velkora::platform
