/*
 * Tests how Bundle gets its information. The main bundle is built from the mainBundle entry of the
 * process settings, a bundle without an information dictionary answers nothing, and the library's
 * own bundle is found by its identifier and carries the library version. The file also tests
 * languageTag, which turns POSIX locale names into language tags or rejects them, and
 * preferredLanguages. preferredLanguages takes usable entries from the settings first and
 * otherwise reads LANGUAGE, LC_ALL and LANG.
 */
#include "platform/device/Bundle.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>

namespace velkora::platform {
namespace {

TEST(BundleTest, MainBundleFromTheSettings) {
    // The settings are process-wide, so the saved copy is put back right after the two reads,
    // before the ASSERT below can end the test early.
    const auto saved = VelkoraSettings::current();
    auto settings = saved;
    // The fields are positional: whether there is an information dictionary, then the executable,
    // identifier, short version and build version, as the expectations below read them back.
    settings.mainBundle = VelkoraBundleInfo{true, "Shop", "com.example.shop", "3.2", "321"};
    VelkoraSettings::set(settings);
    const auto main = Bundle::main();
    const auto byIdentifier = Bundle::withIdentifier("com.example.shop");
    VelkoraSettings::set(saved);

    EXPECT_TRUE(main.hasInfoDictionary());
    EXPECT_EQ(main.bundleIdentifier(), "com.example.shop");
    EXPECT_EQ(main.infoDictionaryValue("CFBundleExecutable"), "Shop");
    EXPECT_EQ(main.infoDictionaryValue("CFBundleShortVersionString"), "3.2");
    EXPECT_EQ(main.infoDictionaryValue("CFBundleVersion"), "321");
    // A key the bundle does not map gives nullopt rather than an empty string.
    EXPECT_EQ(main.infoDictionaryValue("NSOtherKey"), std::nullopt);
    ASSERT_TRUE(byIdentifier.has_value());
    EXPECT_EQ(byIdentifier->infoDictionaryValue("CFBundleVersion"), "321");
}

TEST(BundleTest, BundleWithoutInformationDictionaryHasNoEntries) {
    // With the first field false, the other fields are not reported, not even the identifier given
    // here.
    const Bundle bare(VelkoraBundleInfo{false, "Shop", "com.example.shop", "3.2", "321"});
    EXPECT_FALSE(bare.hasInfoDictionary());
    EXPECT_EQ(bare.bundleIdentifier(), std::nullopt);
    EXPECT_EQ(bare.infoDictionaryValue("CFBundleShortVersionString"), std::nullopt);
}

TEST(BundleTest, LibraryBundleCarriesTheLibraryVersion) {
    const auto library = Bundle::withIdentifier("com.quendix.VelkoraSDK");
    ASSERT_TRUE(library.has_value());
    EXPECT_EQ(library->bundleIdentifier(), "com.quendix.VelkoraSDK");
    EXPECT_EQ(library->infoDictionaryValue("CFBundleShortVersionString"), "6.0");
    // An identifier matching no known bundle gives no bundle, and so does the empty identifier.
    EXPECT_EQ(Bundle::withIdentifier("com.quendix.Other"), std::nullopt);
    EXPECT_EQ(Bundle::withIdentifier(""), std::nullopt);
}

TEST(LanguageTagTest, LocaleNamesBecomeLanguageTags) {
    // Each locale name maps either to its tag or to nullopt. The codeset after the point and the
    // modifier after @ are dropped, and an underscore becomes a hyphen. C, POSIX, empty text,
    // control characters, spaces, an empty language or region, a leading digit and an overlong
    // subtag are all refused.
    const std::map<std::string, std::optional<std::string>> cases{
        {"en_US.UTF-8", "en-US"},
        {"de_DE@euro", "de-DE"},
        {"fr", "fr"},
        {"pt-BR", "pt-BR"},
        {"es_419", "es-419"},
        {"sr_RS.UTF-8@latin", "sr-RS"},
        {"C", std::nullopt},
        {"C.UTF-8", std::nullopt},
        {"POSIX", std::nullopt},
        {"", std::nullopt},
        {"en\r\nX-Evil: 1", std::nullopt},
        {"en US", std::nullopt},
        {"_US", std::nullopt},
        {"en_", std::nullopt},
        {"1en", std::nullopt},
        {"en_verylongsubtag", std::nullopt},
    };
    // The locale is streamed into the failure message, so a failing case names itself.
    for (const auto& [locale, tag] : cases) EXPECT_EQ(languageTag(locale), tag) << locale;
}

/// Sets the locale variables for one test and puts the old values back.
class PreferredLanguagesTest : public ::testing::Test {
protected:
    // Each of the three variables is saved if set and then removed, so every test starts with none
    // of them set.
    void SetUp() override {
        for (const char* name : kNames) {
            if (const char* value = std::getenv(name)) saved_[name] = value;
            ::unsetenv(name);
        }
    }
    // A saved value is restored. A variable that was unset before the test is removed again, even
    // if the test set it.
    void TearDown() override {
        for (const char* name : kNames) {
            if (auto it = saved_.find(name); it != saved_.end()) {
                ::setenv(name, it->second.c_str(), 1);
            } else {
                ::unsetenv(name);
            }
        }
    }
    static void set(const char* name, const char* value) { ::setenv(name, value, 1); }

    static constexpr const char* kNames[] = {"LANGUAGE", "LC_ALL", "LANG"};
    std::map<std::string, std::string> saved_;
    // Default settings. The second test fills in its own preferred languages.
    VelkoraSettings settings;
};

TEST_F(PreferredLanguagesTest, FromTheEnvironmentInOrderOfPrecedence) {
    // With none of the variables set, and below with only an unusable C, the result falls back to
    // en-US.
    EXPECT_EQ(preferredLanguages(settings), (std::vector<std::string>{"en-US"}));
    set("LANG", "C");
    EXPECT_EQ(preferredLanguages(settings), (std::vector<std::string>{"en-US"}));
    set("LANG", "fr_FR.UTF-8");
    EXPECT_EQ(preferredLanguages(settings), (std::vector<std::string>{"fr-FR"}));
    set("LC_ALL", "POSIX");
    EXPECT_EQ(preferredLanguages(settings), (std::vector<std::string>{"fr-FR"}));
    set("LC_ALL", "de_AT.UTF-8");
    EXPECT_EQ(preferredLanguages(settings), (std::vector<std::string>{"de-AT"}));
    set("LANGUAGE", "en_GB:C:en:en_GB:nl");
    // LANGUAGE wins and is a colon-separated list. The C entry is skipped and the repeated en_GB
    // is kept once, giving three tags.
    EXPECT_EQ(preferredLanguages(settings), (std::vector<std::string>{"en-GB", "en", "nl"}));
}

TEST_F(PreferredLanguagesTest, SettingsWinAndUnusableEntriesAreLeftOut) {
    set("LANG", "fr_FR.UTF-8");
    settings.preferredLanguages = {"de-CH", "bad\nvalue", "it_IT", "de-CH"};
    // The malformed entry is dropped, it_IT becomes it-IT and the second de-CH is dropped as a
    // duplicate. LANG's fr-FR does not appear, because usable settings win.
    EXPECT_EQ(preferredLanguages(settings), (std::vector<std::string>{"de-CH", "it-IT"}));
    settings.preferredLanguages = {"", "C"};
    // When no entry in the settings is usable, the result comes from LANG instead.
    EXPECT_EQ(preferredLanguages(settings), (std::vector<std::string>{"fr-FR"}));
}

}  // namespace
}  // namespace velkora::platform
