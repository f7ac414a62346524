/*
 * Tests Keychain, a store whose add, copyMatching and deleteItems calls return OSStatus codes for
 * items keyed by class and account and kept in a file on disk. Each test builds queries with the
 * local query helper and checks status codes, returned data, the file's bytes and permissions, and
 * what the library logs, using the shared store test support. A second Keychain on the same path
 * stands either for the next launch or for another process. Together the tests cover lookup and
 * delete rules, damaged, foreign or unreadable files, failed writes and concurrent writers.
 */
#include "platform/storage/Keychain.hpp"

#include "platform/storage/StoreTestSupport.hpp"
#include "support/TempDir.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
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

// Fields go in declaration order; data defaults to none and returnData to false, so a copy carries
// data only where a test passes true.
KeychainQuery query(std::optional<KeychainItemClass> itemClass, std::optional<std::string> account,
                    std::optional<std::string> data = std::nullopt, bool returnData = false) {
    return KeychainQuery{itemClass, std::move(account), std::move(data), returnData};
}

constexpr auto kPassword = KeychainItemClass::genericPassword;
constexpr auto kKey = KeychainItemClass::key;

// Each test gets its own temporary directory. The keychain file sits in a subfolder that does not
// exist yet, so the first write has to create it.
class KeychainTest : public ::testing::Test {
protected:
    TempDir dir;
    std::filesystem::path file = dir.path() / "velkora" / "keychain.json";
};

TEST_F(KeychainTest, StatusCodesOfAddDeleteAndCopy) {
    Keychain keychain(file);
    // One row per call: a label printed on failure, the call returning its status, and the status
    // it must return.
    struct Step {
        const char* what;
        std::function<OSStatus()> call;
        OSStatus expected;
    };
    // Rows run in order against one keychain, each seeing what earlier rows left. Add and copy
    // need a class, the same class and account cannot be added twice, the same account under
    // another class can, and delete needs a class or an account.
    const std::vector<Step> steps{
        {"copy from an empty keychain", [&] { return keychain.copyMatching(query(kPassword, "a")).status; },
         errSecItemNotFound},
        {"add without a class", [&] { return keychain.add(query(std::nullopt, "a", "x")); }, errSecParam},
        {"add", [&] { return keychain.add(query(kPassword, "a", "x")); }, errSecSuccess},
        {"add the same class and account", [&] { return keychain.add(query(kPassword, "a", "y")); },
         errSecDuplicateItem},
        {"add the same account as another class", [&] { return keychain.add(query(kKey, "a", "z")); }, errSecSuccess},
        {"copy without a class", [&] { return keychain.copyMatching(query(std::nullopt, "a")).status; }, errSecParam},
        {"copy another account", [&] { return keychain.copyMatching(query(kPassword, "b")).status; },
         errSecItemNotFound},
        {"delete without class or account", [&] { return keychain.deleteItems(query(std::nullopt, std::nullopt)); },
         errSecParam},
        {"delete an absent account", [&] { return keychain.deleteItems(query(std::nullopt, "b")); },
         errSecItemNotFound},
        {"delete by class and account", [&] { return keychain.deleteItems(query(kKey, "a")); }, errSecSuccess},
        {"the other class stays", [&] { return keychain.copyMatching(query(kPassword, "a")).status; }, errSecSuccess},
        {"the deleted one is gone", [&] { return keychain.copyMatching(query(kKey, "a")).status; },
         errSecItemNotFound},
    };
    // The lambdas hold keychain by reference, so they run only inside this test while it lives.
    for (const auto& step : steps) EXPECT_EQ(step.call(), step.expected) << step.what;

    // The first add won: its data, not the duplicate's.
    auto found = keychain.copyMatching(query(kPassword, "a", std::nullopt, true));
    EXPECT_EQ(found.status, errSecSuccess);
    EXPECT_EQ(found.data, "x");
    EXPECT_EQ(keychain.copyMatching(query(kPassword, "a")).data, std::nullopt) << "data only when asked for";
}

TEST_F(KeychainTest, DeleteByAccountOnlyRemovesEveryClass) {
    Keychain keychain(file);
    ASSERT_EQ(keychain.add(query(kPassword, "host", "p")), errSecSuccess);
    ASSERT_EQ(keychain.add(query(kKey, "host", "k")), errSecSuccess);
    ASSERT_EQ(keychain.add(query(kKey, "other", "o")), errSecSuccess);
    // Three items over two accounts and two classes: deleting by account alone must remove both
    // classes under host and leave the key under other.
    EXPECT_EQ(keychain.deleteItems(query(std::nullopt, "host")), errSecSuccess);
    EXPECT_EQ(keychain.copyMatching(query(kPassword, "host")).status, errSecItemNotFound);
    EXPECT_EQ(keychain.copyMatching(query(kKey, "host")).status, errSecItemNotFound);
    EXPECT_EQ(keychain.copyMatching(query(kKey, "other", std::nullopt, true)).data, "o");
    // A class alone deletes all of that class.
    EXPECT_EQ(keychain.deleteItems(query(kKey, std::nullopt)), errSecSuccess);
    // A class with no account copies as not found once nothing of that class remains.
    EXPECT_EQ(keychain.copyMatching(query(kKey, std::nullopt)).status, errSecItemNotFound);
}

TEST_F(KeychainTest, ItemsSurviveIntoTheNextLaunchInAPrivateFile) {
    // The explicit length of 9 keeps the embedded zero byte inside the string instead of ending it
    // there.
    const std::string binary("\x00\xff\x80secret", 9);
    {
        Keychain keychain(file);
        ASSERT_EQ(keychain.add(query(kPassword, "com.quendix.baseUrl", "api.example.test:8443")), errSecSuccess);
        ASSERT_EQ(keychain.add(query(kKey, "bytes", binary)), errSecSuccess);
        // An item with neither account nor data is accepted and read back below under the empty
        // account with empty data.
        ASSERT_EQ(keychain.add(query(kPassword, std::nullopt, std::nullopt)), errSecSuccess);
    }
    // Checked after the first keychain's scope ends: the file must be owner read and write only,
    // with no leftover of a replace beside it.
    EXPECT_EQ(permissionBits(file), 0600u);
    EXPECT_EQ(strayFiles(file.parent_path(), file), 0);

    // A fresh Keychain on the same path must load every item from the file alone.
    Keychain later(file);
    EXPECT_EQ(later.copyMatching(query(kPassword, "com.quendix.baseUrl", std::nullopt, true)).data,
              "api.example.test:8443");
    EXPECT_EQ(later.copyMatching(query(kKey, "bytes", std::nullopt, true)).data, binary);
    EXPECT_EQ(later.copyMatching(query(kPassword, "", std::nullopt, true)).data, "");
}

TEST_F(KeychainTest, DamagedFileReadsAsEmptyWithoutLoggingSecretsAndIsKeptAside) {
    std::filesystem::create_directories(file.parent_path());
    std::vector<std::string> damaged(std::begin(kDamagedContents), std::end(kDamagedContents));
    // A document cut off mid-record, holding a secret, is added to the shared damaged contents.
    damaged.push_back(R"({"version":1,"records":[{"class":"genericPassword","account":"a","data":"hunter2-secret")");
    for (const auto& contents : damaged) {
        SCOPED_TRACE(contents);
        writeFileBytes(file, contents);
        LogCapture log;
        Keychain keychain(file);
        EXPECT_EQ(keychain.copyMatching(query(kPassword, "a")).status, errSecItemNotFound);
        // Loading must log exactly one line that names the file's path.
        EXPECT_EQ(log.count(file.string()), 1u) << log.joined();

        EXPECT_EQ(keychain.add(query(kPassword, "a", "fresh")), errSecSuccess);
        // The secret from the damaged bytes must never reach the log, even once the store writes.
        EXPECT_EQ(log.count("hunter2"), 0u) << log.joined();
        Keychain next(file);
        EXPECT_EQ(next.copyMatching(query(kPassword, "a", std::nullopt, true)).data, "fresh");
        // The first write moves the damaged bytes, unchanged, into one sibling file. It is removed
        // so the next round again expects exactly one.
        const auto aside = keptAside(file);
        ASSERT_EQ(aside.size(), 1u);
        EXPECT_EQ(readFileBytes(aside[0]), contents);
        std::filesystem::remove(aside[0]);
    }
}

TEST_F(KeychainTest, ItemsOfUnknownClassesAreSkippedAndWrittenBackAsFound) {
    std::filesystem::create_directories(file.parent_path());
    // The first record has a class the store does not know. It holds a secret and sits beside a
    // valid password record.
    writeFileBytes(file, R"({"version":1,"records":[{"class":"vault","account":"a","data":"hunter2-secret"},
        {"class":"genericPassword","account":"host","data":"h"}]})");
    LogCapture log;
    Keychain keychain(file);
    EXPECT_EQ(keychain.copyMatching(query(kPassword, "host", std::nullopt, true)).data, "h");
    EXPECT_EQ(keychain.copyMatching(query(kPassword, "a")).status, errSecItemNotFound);
    EXPECT_EQ(keychain.add(query(kPassword, "new", "n")), errSecSuccess);
    // An unknown-class record cannot be found or deleted, yet after a write the file still holds
    // it with its data, and the data never appears in the log.
    EXPECT_EQ(keychain.deleteItems(query(std::nullopt, "a")), errSecItemNotFound) << "a kept record is no item";
    const std::string written = readFileBytes(file);
    EXPECT_NE(written.find("\"vault\""), std::string::npos) << written;
    EXPECT_NE(written.find("hunter2-secret"), std::string::npos) << written;
    EXPECT_EQ(log.count("hunter2"), 0u) << log.joined();
    Keychain later(file);
    EXPECT_EQ(later.copyMatching(query(kPassword, "new", std::nullopt, true)).data, "n");
}

TEST_F(KeychainTest, FailedWriteReportsIOErrorAndChangesNothing) {
    Keychain keychain(file);
    ASSERT_EQ(keychain.add(query(kPassword, "kept", "v")), errSecSuccess);
    const std::string before = readFileBytes(file);
    {
        // While this lives no file may grow, so each change fails with errSecIO, logs that the
        // file is unchanged, and leaves memory untouched.
        NoFileGrowth full;
        LogCapture log;
        EXPECT_EQ(keychain.add(query(kPassword, "new", "v")), errSecIO);
        EXPECT_EQ(keychain.deleteItems(query(kPassword, "kept")), errSecIO);
        EXPECT_EQ(log.count("unchanged"), 2u) << log.joined();
    }
    // The new item never entered memory, and the delete did not take effect.
    EXPECT_EQ(keychain.copyMatching(query(kPassword, "new")).status, errSecItemNotFound);
    EXPECT_EQ(keychain.copyMatching(query(kPassword, "kept", std::nullopt, true)).data, "v");
    EXPECT_EQ(readFileBytes(file), before);
}

TEST_F(KeychainTest, AFileThatCannotBeReadIsNeverWrittenAndChangesLiveInMemory) {
    // A directory where the file should be makes the file unreadable.
    std::filesystem::create_directories(file);  // a folder in place of the file
    LogCapture log;
    Keychain keychain(file);
    // Adds still succeed and live in memory, while the directory stays in place.
    for (int i = 0; i < 6; ++i) EXPECT_EQ(keychain.add(query(kPassword, "k" + std::to_string(i), "v")), errSecSuccess);
    EXPECT_EQ(keychain.copyMatching(query(kPassword, "k5", std::nullopt, true)).data, "v");
    EXPECT_TRUE(std::filesystem::is_directory(file));
    // Six adds produce a single log line, not one per failed write.
    EXPECT_EQ(log.lines().size(), 1u) << "said once: " << log.joined();
}

// Two instances on one file stand for two processes. Each of six threads adds 12 passwords, and
// even items also add and delete a key, so a later instance must find all 72 passwords and no
// keys.
TEST_F(KeychainTest, ChangesOfTwoStoresFromManyThreadsLoseNothing) {
    Keychain one(file);
    Keychain two(file);
    constexpr int kThreads = 6;
    constexpr int kItemsPerThread = 12;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            // Even thread indexes use one and odd ones use two, so three threads share each
            // instance.
            Keychain& keychain = t % 2 == 0 ? one : two;
            for (int i = 0; i < kItemsPerThread; ++i) {
                const std::string account = "t" + std::to_string(t) + "-" + std::to_string(i);
                EXPECT_EQ(keychain.add(query(kPassword, account, account)), errSecSuccess);
                // Every other item is added twice under another class and one copy deleted.
                if (i % 2 == 0) {
                    EXPECT_EQ(keychain.add(query(kKey, account, "k")), errSecSuccess);
                    EXPECT_EQ(keychain.deleteItems(query(kKey, account)), errSecSuccess);
                }
            }
        });
    }
    for (auto& thread : threads) thread.join();
    Keychain later(file);
    for (int t = 0; t < kThreads; ++t) {
        for (int i = 0; i < kItemsPerThread; ++i) {
            const std::string account = "t" + std::to_string(t) + "-" + std::to_string(i);
            EXPECT_EQ(later.copyMatching(query(kPassword, account, std::nullopt, true)).data, account);
            EXPECT_EQ(later.copyMatching(query(kKey, account)).status, errSecItemNotFound);
        }
    }
}

}  // namespace
}  // namespace velkora::platform
