/*
 * Tests the device statistics record. From a DeviceStatisticsSources value (configuration, session
 * id, clock, device, main bundle and library bundle) it encodes a fourteen-key JSON object.
 * deviceStatisticsRequestBody places that object's text, scrambled by Encryption, as the single
 * "data" member of a request body. The local sources helper fixes every input so expected values
 * can be written out in full, and decodedBody reverses the scrambling so a body can be compared
 * with encode(). The tests cover where each value comes from, the fallbacks for missing parts, the
 * live sources from current(), and the inputs for which no body is made.
 */
#include "tracking/VelkoraTrackDeviceStatistics.hpp"

#include "TrackingFixtures.hpp"
#include "tracking/Encryption.hpp"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using namespace velkora;
namespace vt = velkora::testing;
using nlohmann::json;

namespace {

platform::Bundle libraryBundle() {
    // The library bundle; its short version "6.0" is the sdkVersion the tests expect.
    return platform::Bundle(VelkoraBundleInfo{true, "Velkora", "com.quendix.VelkoraSDK", "6.0", "6.0"});
}

DeviceStatisticsSources sources(std::optional<VelkoraConfigurations> configuration,
                                std::optional<platform::Bundle> library = libraryBundle(),
                                platform::Bundle mainBundle = vt::shopBundle()) {
    // The clock returns a fixed 1700000000.25, whose fractional part shows that eventTime is kept
    // as a floating-point number.
    return DeviceStatisticsSources{std::move(configuration),
                                   "5C0FFEE0-0000-4000-8000-000000000001",
                                   [] { return 1700000000.25; },
                                   vt::fakeDevice("iPhone15,2"),
                                   std::move(mainBundle),
                                   std::move(library)};
}

json decodedBody(const json& body) {
    // Throws rather than returning empty, so a body that does not decode fails the test at once;
    // at() also throws when the body has no data member.
    auto text = Encryption::decrypt(body.at("data").get<std::string>());
    if (!text) throw std::runtime_error("body does not decode");
    return json::parse(*text);
}

}  // namespace

TEST(DeviceStatistics, FourteenMembersFromTheirSources) {
    vt::ConfigurationMaker configurations;
    const VelkoraTrackDeviceStatistics record(VelkoraEventType::appStarted, VelkoraPageTypeString::cartPage,
                                              sources(configurations.make("4242", "client-7", std::nullopt)));
    // userId is the client id; packageName and hostApplicationVersion come from the main bundle,
    // sdkVersion from the library bundle, and os, osVersion and deviceModel from the fake device.
    const json expected = {
        {"eventType", "AppStarted"},
        {"viewName", "cartPage"},
        {"viewParams", ""},
        {"accountId", "4242"},
        {"packageName", "com.example.shop"},
        {"userId", "client-7"},
        {"sessionId", "5C0FFEE0-0000-4000-8000-000000000001"},
        {"eventTime", 1700000000.25},
        {"os", "iOS"},
        {"osVersion", "16.4.1"},
        {"deviceModel", "iPhone15,2"},
        {"Apple", "Apple"},
        {"hostApplicationVersion", "3.2.1"},
        {"sdkVersion", "6.0"},
    };
    const auto actual = record.encode();
    ASSERT_TRUE(actual.has_value());
    EXPECT_EQ(*actual, expected) << actual->dump(2);
    EXPECT_FALSE(actual->contains("deviceManufacturer"));
    EXPECT_TRUE((*actual)["eventTime"].is_number_float());
}

TEST(DeviceStatistics, FallbacksOfIdentityAndBundles) {
    vt::ConfigurationMaker configurations;
    struct Row {
        std::string name;
        DeviceStatisticsSources sources;
        std::string accountId, userId, host, sdk, package;
    };
    // With no configuration, accountId and userId are empty. A client id wins over the temporary
    // id even when it is empty, and the temporary id is used only when the client id is absent. A
    // missing library bundle empties sdkVersion, and bundle fields that are missing become empty
    // texts.
    const std::vector<Row> table = {
        {"no configuration", sources(std::nullopt), "", "", "3.2.1", "6.0", "com.example.shop"},
        {"temporary client id only", sources(configurations.make("7", std::nullopt, "temp-1")), "7", "temp-1",
         "3.2.1", "6.0", "com.example.shop"},
        {"client id wins", sources(configurations.make("7", "client", "temp-1")), "7", "client", "3.2.1", "6.0",
         "com.example.shop"},
        {"an empty client id is still the client id", sources(configurations.make("7", "", "temp-1")), "7", "", "3.2.1",
         "6.0", "com.example.shop"},
        {"library bundle not found", sources(std::nullopt, std::nullopt), "", "", "3.2.1", "", "com.example.shop"},
        {"bundles without versions or identifier",
         sources(std::nullopt, platform::Bundle(VelkoraBundleInfo{true, "Velkora", "x", std::nullopt, "1"}),
                 platform::Bundle(VelkoraBundleInfo{true, "Shop", std::nullopt, std::nullopt, "1"})),
         "", "", "", "", ""},
    };
    for (const auto& row : table) {
        SCOPED_TRACE(row.name);
        const VelkoraTrackDeviceStatistics record(VelkoraEventType::viewStarted, VelkoraPageTypeString::homePage,
                                                  row.sources);
        const auto actual = record.encode();
        ASSERT_TRUE(actual.has_value());
        // Fourteen members in every row: a missing source gives an empty text, never a missing
        // key.
        EXPECT_EQ(actual->size(), 14U);
        EXPECT_EQ((*actual)["eventType"], "ViewStarted");
        EXPECT_EQ((*actual)["accountId"], row.accountId);
        EXPECT_EQ((*actual)["userId"], row.userId);
        EXPECT_EQ((*actual)["hostApplicationVersion"], row.host);
        EXPECT_EQ((*actual)["sdkVersion"], row.sdk);
        EXPECT_EQ((*actual)["packageName"], row.package);
        EXPECT_EQ((*actual)["Apple"], "Apple");
        EXPECT_EQ((*actual)["viewParams"], "");
    }
}

TEST(DeviceStatistics, CurrentSourcesReadTheSettingsAndTheClock) {
    vt::ScopedSettings settings;
    settings.update([](VelkoraSettings& s) {
        s.systemName = "iPadOS";
        s.systemVersion = "17.1";
        s.mainBundle = VelkoraBundleInfo{true, "Kiosk", "com.example.kiosk", "9.9", "99"};
    });
    // before and after bracket both makes, so each eventTime must fall between two readings of the
    // real clock.
    const double before = DeviceStatisticsSources::secondsSince1970();
    const auto first = VelkoraTrackDeviceStatistics::make(VelkoraEventType::viewStarted, VelkoraPageType::searchPage,
                                                          DeviceStatisticsSources::current(std::nullopt, "S-1"));
    const auto second = VelkoraTrackDeviceStatistics::make(VelkoraEventType::viewStarted, VelkoraPageType::homePage,
                                                           DeviceStatisticsSources::current(std::nullopt, "S-1"));
    const double after = DeviceStatisticsSources::secondsSince1970();
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->viewName(), "searchPage");
    EXPECT_EQ(first->os(), "iPadOS");
    EXPECT_EQ(first->osVersion(), "17.1");
    EXPECT_EQ(first->packageName(), "com.example.kiosk");
    EXPECT_EQ(first->hostApplicationVersion(), "9.9");
    EXPECT_EQ(first->sdkVersion(), "6.0");
    EXPECT_EQ(first->deviceModel(), platform::UIDevice::current().deviceIdentifier());
    // Both records are given the session id "S-1", so the id comes from the argument to current
    // rather than being made per record.
    EXPECT_EQ(first->sessionId(), second->sessionId());
    EXPECT_GE(first->eventTime(), before);
    EXPECT_LE(second->eventTime(), after);

    // The page kind made from 3 by a cast has no name text, so make returns no record.
    EXPECT_FALSE(VelkoraTrackDeviceStatistics::make(VelkoraEventType::viewStarted, static_cast<VelkoraPageType>(3),
                                                    DeviceStatisticsSources::current(std::nullopt, "S-1")));
}

TEST(DeviceStatistics, BodyIsScrambledJSONThatDecodesBack) {
    vt::ConfigurationMaker configurations;
    // Ids outside ASCII travel like any others.
    const VelkoraTrackDeviceStatistics record(
        VelkoraEventType::viewStarted, VelkoraPageTypeString::productPage,
        sources(configurations.make("Zürich-商店", "客户-7", std::nullopt)));
    // The body is one object whose only member, data, holds the scrambled text of encode()'s
    // result.
    const auto body = deviceStatisticsRequestBody(record);
    ASSERT_TRUE(body.has_value());
    ASSERT_TRUE(body->is_object());
    EXPECT_EQ(body->size(), 1U);
    ASSERT_TRUE((*body)["data"].is_string());

    const std::string data = (*body)["data"].get<std::string>();
    // The plain account id must not show through, and every character of data must come from
    // Encryption::kAlphabet.
    EXPECT_EQ(data.find("Zürich"), std::string::npos);
    for (const char c : data) EXPECT_NE(Encryption::kAlphabet.find(c), std::string_view::npos) << c;

    const json decoded = decodedBody(*body);
    // Decoding gives back encode() exactly, including the non-ASCII ids and the fractional time.
    EXPECT_EQ(decoded, *record.encode());
    EXPECT_EQ(decoded.size(), 14U);
    EXPECT_EQ(decoded["accountId"], "Zürich-商店");
    EXPECT_EQ(decoded["userId"], "客户-7");
    EXPECT_EQ(decoded["eventTime"].get<double>(), 1700000000.25);
}

TEST(DeviceStatistics, NoBodyForTextsThatAreNotUTF8OrATimeThatIsNotFinite) {
    vt::ConfigurationMaker configurations;
    // An account id made of bytes that are not valid UTF-8.
    const auto notUTF8 = configurations.make(std::string("\xFF\xFE", 2), "c", std::nullopt);
    const VelkoraTrackDeviceStatistics badText(VelkoraEventType::viewStarted, VelkoraPageTypeString::homePage,
                                               sources(notUTF8));
    // Such text stops encode itself, and with it the request body.
    EXPECT_FALSE(badText.encode().has_value());
    EXPECT_FALSE(deviceStatisticsRequestBody(badText).has_value());

    auto badClock = sources(std::nullopt);
    // A NaN reading is not finite, so no body is made even though every text is valid.
    badClock.clock = [] { return std::numeric_limits<double>::quiet_NaN(); };
    const VelkoraTrackDeviceStatistics badTime(VelkoraEventType::viewStarted, VelkoraPageTypeString::homePage,
                                               badClock);
    EXPECT_FALSE(deviceStatisticsRequestBody(badTime).has_value());
}
