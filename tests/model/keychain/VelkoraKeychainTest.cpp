/*
 * Tests saveStringToKeychain, saveStringsToKeychain and loadStringFromKeychain against a
 * platform::Keychain stored as a JSON file in a temporary directory. Loads return only valid UTF-8
 * text from generic-password items. A save replaces any items of any class under the same account,
 * returns the store's status code and persists, so a new Keychain opened on the same file
 * (standing in for a later launch) sees the value. The fixture builds its members in declaration
 * order: directory, then file path, then keychain. Without an explicit keychain, the functions use
 * Keychain::standard() in the settings' storage directory.
 */
#include "model/VelkoraKeychain.hpp"

#include "platform/storage/StoreTestSupport.hpp"
#include "support/TempDir.hpp"

#include <velkora/VelkoraSettings.hpp>

#include <gtest/gtest.h>

#include <set>
#include <thread>
#include <vector>

namespace velkora {
namespace {

using platform::errSecIO;
using platform::errSecItemNotFound;
using platform::errSecSuccess;
using platform::errSecUserCanceled;
using platform::Keychain;
using platform::KeychainItemClass;
using platform::KeychainQuery;

// Builds a query from a class, an account, optional data to add, and whether copyMatching should
// return the stored data.
KeychainQuery item(KeychainItemClass itemClass, std::string account, std::optional<std::string> data = std::nullopt,
                   bool returnData = false) {
    return KeychainQuery{itemClass, std::move(account), std::move(data), returnData};
}

class VelkoraKeychainTest : public ::testing::Test {
protected:
    velkora::testing::TempDir dir;
    std::filesystem::path file = dir.path() / "keychain.json";
    // This relies on file being initialised first, which declaration order guarantees.
    Keychain keychain{file};
};

TEST_F(VelkoraKeychainTest, LoadOfAKeyNeverSavedIsAbsent) {
    EXPECT_EQ(loadStringFromKeychain("com.quendix.baseCollectUrl", keychain), std::nullopt);
}

TEST_F(VelkoraKeychainTest, SavedHostIsFoundInThisAndTheNextLaunch) {
    EXPECT_EQ(saveStringToKeychain("com.quendix.baseUrl", "api.example.test", keychain), errSecSuccess);
    EXPECT_EQ(loadStringFromKeychain("com.quendix.baseUrl", keychain), "api.example.test");
    EXPECT_EQ(saveStringToKeychain("com.quendix.baseUrl", "127.0.0.1:8443", keychain), errSecSuccess);
    EXPECT_EQ(loadStringFromKeychain("com.quendix.baseUrl", keychain), "127.0.0.1:8443");
    EXPECT_EQ(loadStringFromKeychain("com.quendix.baseTrackUrl", keychain), std::nullopt);

    // A second Keychain on the same file sees the value, so the save reached the file, not just
    // memory.
    Keychain nextLaunch(file);
    EXPECT_EQ(loadStringFromKeychain("com.quendix.baseUrl", nextLaunch), "127.0.0.1:8443");
}

TEST_F(VelkoraKeychainTest, SaveOfTheEmptyTextStillReplaces) {
    ASSERT_EQ(saveStringToKeychain("k", "old", keychain), errSecSuccess);
    // The empty text is stored as a value: the load gives "" rather than nullopt.
    EXPECT_EQ(saveStringToKeychain("k", "", keychain), errSecSuccess);
    EXPECT_EQ(loadStringFromKeychain("k", keychain), "");
}

TEST_F(VelkoraKeychainTest, SaveClearsItemsOfOtherClassesUnderTheKey) {
    // What an earlier version left: a key item under the same account.
    ASSERT_EQ(keychain.add(item(KeychainItemClass::key, "com.quendix.baseUrl", "stale")), errSecSuccess);
    ASSERT_EQ(keychain.add(item(KeychainItemClass::key, "unrelated", "keep")), errSecSuccess);
    // The save removes the key-class item under the same account but leaves other accounts
    // untouched.
    EXPECT_EQ(saveStringToKeychain("com.quendix.baseUrl", "api.example.test", keychain), errSecSuccess);
    EXPECT_EQ(keychain.copyMatching(item(KeychainItemClass::key, "com.quendix.baseUrl")).status, errSecItemNotFound);
    // returnData is true here so that .data is filled in.
    EXPECT_EQ(keychain.copyMatching(item(KeychainItemClass::key, "unrelated", std::nullopt, true)).data, "keep");
}

TEST_F(VelkoraKeychainTest, LoadReadsGenericPasswordsOnlyAndOnlyUTF8) {
    struct Case {
        KeychainItemClass itemClass;
        std::string data;
        std::optional<std::string> expected;
    };
    // Valid multi-byte UTF-8 loads unchanged; malformed sequences, and items of other classes even
    // with valid text, load as nullopt.
    const std::vector<Case> cases{
        {KeychainItemClass::genericPassword, "reporting.example.test", "reporting.example.test"},
        {KeychainItemClass::genericPassword, "h\xc3\xa9te.example", "h\xc3\xa9te.example"},
        {KeychainItemClass::genericPassword, "bad\xff", std::nullopt},
        {KeychainItemClass::genericPassword, "\xc0\xaf", std::nullopt},  // overlong '/'
        {KeychainItemClass::genericPassword, "\xed\xa0\x80", std::nullopt},  // surrogate
        {KeychainItemClass::key, "api.example.test", std::nullopt},
        {KeychainItemClass::internetPassword, "api.example.test", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.data);
        ASSERT_EQ(keychain.add(item(c.itemClass, "key", c.data)), errSecSuccess);
        EXPECT_EQ(loadStringFromKeychain("key", keychain), c.expected);
        // A query with no class matches every class, so each case starts from an empty account.
        ASSERT_EQ(keychain.deleteItems(KeychainQuery{std::nullopt, "key", std::nullopt, false}), errSecSuccess);
    }
}

TEST_F(VelkoraKeychainTest, SaveReportsAFailedWrite) {
    ASSERT_EQ(saveStringToKeychain("k", "old", keychain), errSecSuccess);
    {
        velkora::testing::NoFileGrowth full;  // as under `ulimit -f 0`
        // While growth is blocked the save reports errSecIO, and the earlier value "old" is still
        // loaded afterwards, so a failed save leaves the previous item in place.
        EXPECT_EQ(saveStringToKeychain("k", "v", keychain), errSecIO);
    }
    EXPECT_EQ(loadStringFromKeychain("k", keychain), "old");
}

TEST_F(VelkoraKeychainTest, SeveralHostsAreSavedInOneStepOnlyWhenTheCallerStillWantsThem) {
    ASSERT_EQ(saveStringToKeychain("a", "old-a", keychain), errSecSuccess);
    // When the callback returns false nothing is written and the result is errSecUserCanceled;
    // neither "a" nor "b" changes.
    EXPECT_EQ(saveStringsToKeychain({{"a", "new-a"}, {"b", "new-b"}}, keychain, [] { return false; }), errSecUserCanceled);
    EXPECT_EQ(loadStringFromKeychain("a", keychain), "old-a");
    EXPECT_EQ(loadStringFromKeychain("b", keychain), std::nullopt);
    // When it returns true both values are written in one step and a fresh Keychain on the file
    // sees them.
    EXPECT_EQ(saveStringsToKeychain({{"a", "new-a"}, {"b", "new-b"}}, keychain, [] { return true; }), errSecSuccess);
    Keychain later(file);
    EXPECT_EQ(loadStringFromKeychain("a", later), "new-a");
    EXPECT_EQ(loadStringFromKeychain("b", later), "new-b");
}

TEST_F(VelkoraKeychainTest, ConcurrentSavesOfOneKeyEndWithOneOfTheValues) {
    constexpr int kThreads = 4;
    constexpr int kSaves = 10;
    std::vector<std::thread> threads;
    std::set<std::string> saved;
    for (int t = 0; t < kThreads; ++t) {
        // saved collects every value any thread will write, so the final load can be checked
        // against all of them.
        for (int s = 0; s < kSaves; ++s) saved.insert("host-" + std::to_string(t) + "-" + std::to_string(s));
        // t is captured by value so each thread writes its own set of values.
        threads.emplace_back([this, t] {
            for (int s = 0; s < kSaves; ++s) {
                EXPECT_EQ(saveStringToKeychain("shared", "host-" + std::to_string(t) + "-" + std::to_string(s), keychain),
                          errSecSuccess);
            }
        });
    }
    for (auto& thread : threads) thread.join();
    const auto loaded = loadStringFromKeychain("shared", keychain);
    ASSERT_TRUE(loaded.has_value());
    EXPECT_TRUE(saved.count(*loaded)) << *loaded;
    // Exactly one item is left under the key.
    EXPECT_EQ(keychain.deleteItems(KeychainQuery{std::nullopt, "shared", std::nullopt, false}), errSecSuccess);
    EXPECT_EQ(keychain.copyMatching(item(KeychainItemClass::genericPassword, "shared")).status, errSecItemNotFound);
}

TEST(VelkoraKeychainStandardTest, DefaultsToTheStandardKeychain) {
    velkora::testing::TempDir dir;
    auto settings = VelkoraSettings::current();
    settings.storageDirectory = dir.str();
    // The default-argument overloads then work in this temporary directory, where the standard
    // keychain's file is keychain.json.
    VelkoraSettings::set(settings);
    EXPECT_EQ(saveStringToKeychain("com.quendix.baseTrackUrl", "track.example.test"), errSecSuccess);
    EXPECT_EQ(loadStringFromKeychain("com.quendix.baseTrackUrl"), "track.example.test");
    EXPECT_EQ(Keychain::standard().file(), dir.path() / "keychain.json");
    Keychain nextLaunch(dir.path() / "keychain.json");
    EXPECT_EQ(loadStringFromKeychain("com.quendix.baseTrackUrl", nextLaunch), "track.example.test");
}

}  // namespace
}  // namespace velkora
