/*
 * Tests that getAudience turns a cart id, a page kind and an optional configuration into an
 * audience value, and that toJSON writes that value as a fixed nine-key object. The Audience
 * fixture builds configurations through VelkoraConfigurationsAccess, backed by a UserDefaults file
 * in a temporary directory. It pins the global device idiom to phone and restores the saved
 * settings when each test ends. The encode helper both checks that an audience was produced and
 * serialises it. A table test separately pins customerIdFromAccountId, which turns the account id
 * text into the integer customerId sent on the wire.
 */
#include "model/VelkoraAudience.hpp"
#include "model/VelkoraConfigurationsAccess.hpp"
#include "model/VelkoraJSON.hpp"
#include "platform/storage/UserDefaults.hpp"
#include "support/TempDir.hpp"

#include <velkora/VelkoraSettings.hpp>

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

using namespace velkora;
using Access = VelkoraConfigurationsAccess;
using nlohmann::json;
using Attributes = std::map<std::string, std::string>;
using Texts = std::vector<std::string>;

namespace {

class Audience : public ::testing::Test {
protected:
    // dir_ is declared before store_, so the temporary directory already exists when the defaults
    // file path is built from it.
    Audience() : store_(dir_.path() / "defaults.json") {
        // The settings are copied before any change so the destructor can put them back for later
        // tests.
        saved_ = VelkoraSettings::current();
        setIdiom(VelkoraDeviceIdiom::phone);
    }
    ~Audience() override { VelkoraSettings::set(saved_); }

    void setIdiom(VelkoraDeviceIdiom idiom) {
        // Starting from saved_ rather than the current settings means each call changes only the
        // idiom relative to the original settings.
        auto settings = saved_;
        settings.deviceIdiom = idiom;
        VelkoraSettings::set(settings);
    }

    VelkoraConfigurations configuration(std::string accountId, std::optional<std::string> clientId,
                                        std::optional<std::string> tempClientId,
                                        std::optional<Attributes> attributes, std::optional<Texts> trafficSources) {
        // Every configuration here has retailer visitor "visitor-1" and is not preproduction;
        // passing &store_ keeps visitor-id storage inside this test's file.
        return Access::make(std::move(accountId), std::move(clientId), std::move(tempClientId), "visitor-1", false,
                            std::move(attributes), std::move(trafficSources), &store_);
    }

    static json encode(const std::string& cartId, VelkoraPageType pageType,
                       const std::optional<VelkoraConfigurations>& config) {
        auto audience = getAudience(cartId, pageType, config);
        // EXPECT rather than ASSERT, because a static helper that returns a value cannot use
        // ASSERT; a missing audience gives a null json, so the caller's comparison fails instead
        // of dereferencing an empty optional.
        EXPECT_TRUE(audience.has_value());
        return audience ? toJSON(*audience) : json();
    }

    velkora::testing::TempDir dir_;
    platform::UserDefaults store_;
    VelkoraSettings saved_;
};

}  // namespace

// With no configuration the ids are empty strings, customerId is 0, trafficSources is an empty
// array and attributes is null, while deviceType still follows the current idiom (pad gives
// tabletApp).
TEST_F(Audience, WithoutAConfigurationOnlyCartPageAndDeviceAreKnown) {
    setIdiom(VelkoraDeviceIdiom::pad);
    EXPECT_EQ(encode("c1", VelkoraPageType::homePage, std::nullopt), json::parse(R"({
        "userId": "", "customerId": 0, "cartId": "c1", "tempUserId": "", "trafficSources": [],
        "deviceType": "tabletApp", "attributes": null, "pageType": "homePage", "retailerVisitor": ""
    })"));
}

TEST_F(Audience, FromAConfiguration) {
    auto config = configuration("1234", "u7", std::nullopt, std::nullopt, Texts{"a", "b"});
    const json encoded = encode("c1", VelkoraPageType::cartPage, config);
    EXPECT_EQ(encoded, json::parse(R"({
        "userId": "u7", "customerId": 1234, "cartId": "c1", "tempUserId": "", "trafficSources": ["a", "b"],
        "deviceType": "mobileApp", "attributes": null, "pageType": "cartPage", "retailerVisitor": "visitor-1"
    })"));
    // Exactly nine keys guards against extra fields, and customerId must be written as a number,
    // not as the text "1234".
    EXPECT_EQ(encoded.size(), 9u);
    EXPECT_TRUE(encoded["customerId"].is_number_integer());
}

// The idiom is pad when the configuration is made and phone when it is encoded, so tabletApp shows
// that the device kind is taken from the configuration.
TEST_F(Audience, DeviceKindIsTheConfigurationsNotTheCurrentOne) {
    setIdiom(VelkoraDeviceIdiom::pad);
    auto config = configuration("1", "u", std::nullopt, std::nullopt, Texts{});
    setIdiom(VelkoraDeviceIdiom::phone);
    EXPECT_EQ(encode("c", VelkoraPageType::homePage, config)["deviceType"], "tabletApp");
}

TEST_F(Audience, BothClientIdsAndEmptyCollections) {
    auto config = configuration("1", "u1", std::nullopt, Attributes{}, std::nullopt);
    // The true flag sets the temporary id and leaves userId "u1", so both ids appear.
    Access::setClientId(config, "t1", true);
    const json encoded = encode("", VelkoraPageType::subcategoryPage, config);
    EXPECT_EQ(encoded["userId"], "u1");
    EXPECT_EQ(encoded["tempUserId"], "t1");
    EXPECT_EQ(encoded["attributes"], json::object());  // empty object, not null
    EXPECT_EQ(encoded["trafficSources"], json::array());
    EXPECT_EQ(encoded["cartId"], "");
    // The enum case subcategoryPage is written with a capital C on the wire.
    EXPECT_EQ(encoded["pageType"], "subCategoryPage");

    // In the reverse case only a temporary id is given, so userId is written as an empty string,
    // not null.
    auto withAttributes = configuration("1", std::nullopt, "t9", Attributes{{"tier", "gold"}}, Texts{});
    const json other = encode("c", VelkoraPageType::productPage, withAttributes);
    EXPECT_EQ(other["userId"], "");
    EXPECT_EQ(other["tempUserId"], "t9");
    EXPECT_EQ(other["attributes"], json::parse(R"({"tier": "gold"})"));
}

TEST_F(Audience, KeepsTheValuesOfItsMoment) {
    auto config = configuration("1", "u1", std::nullopt, Attributes{{"k", "old"}}, Texts{"s1"});
    auto audience = getAudience("c", VelkoraPageType::homePage, config);
    ASSERT_TRUE(audience.has_value());
    // These setters run after getAudience, yet the encoding still shows the old values, so the
    // audience holds its own copies of the fields.
    Access::setAttributes(config, Attributes{{"k", "new"}});
    Access::setTrafficSources(config, std::nullopt);
    Access::setClientId(config, "u2", false);
    const json encoded = toJSON(*audience);
    EXPECT_EQ(encoded["attributes"], json::parse(R"({"k": "old"})"));
    EXPECT_EQ(encoded["trafficSources"], json::parse(R"(["s1"])"));
    EXPECT_EQ(encoded["userId"], "u1");
    // A fresh getAudience after the setters sees the new client id.
    EXPECT_EQ(toJSON(*getAudience("c", VelkoraPageType::homePage, config))["userId"], "u2");
}

TEST_F(Audience, PageKindsWithoutATextGiveNoAudience) {
    auto config = configuration("1", "u", std::nullopt, std::nullopt, Texts{});
    // These raw values have no page-kind text, so no audience is produced, whether or not a
    // configuration is given.
    for (std::int64_t raw : {3LL, -1LL, 14LL, 99LL}) {
        EXPECT_FALSE(getAudience("c", static_cast<VelkoraPageType>(raw), config).has_value()) << raw;
        EXPECT_FALSE(getAudience("c", static_cast<VelkoraPageType>(raw), std::nullopt).has_value()) << raw;
    }
}

TEST(CustomerId, ParsesOnlyPlainSignedDecimalIntegers) {
    // Leading zeros and a single leading + or - are accepted. Anything else gives 0: whitespace, a
    // second sign, a bare sign, decimals, exponents, hex, grouping commas, non-ASCII digits, the
    // empty text, and values one past the int64 range, such as "9223372036854775808", which is max
    // + 1.
    const std::vector<std::pair<std::string, std::int64_t>> table = {
        {"1234", 1234},
        {"00042", 42},
        {"+7", 7},
        {"+12", 12},
        {"-3", -3},
        {"0", 0},
        {"-0", 0},
        {"9223372036854775807", std::numeric_limits<std::int64_t>::max()},
        {"-9223372036854775808", std::numeric_limits<std::int64_t>::min()},
        {"9223372036854775808", 0},
        {"-9223372036854775809", 0},
        {"12a", 0},
        {"a12", 0},
        {"1.0", 0},
        {"1e3", 0},
        {"1,000", 0},
        {"+", 0},
        {"-", 0},
        {"+-3", 0},
        {"-+3", 0},
        {"--3", 0},
        {"++3", 0},
        {" 12", 0},
        {"12 ", 0},
        {"0x1F", 0},
        {"", 0},
        {"\xD9\xA3", 0},  // a digit of another script
    };
    for (const auto& [text, value] : table) {
        EXPECT_EQ(customerIdFromAccountId(text), value) << '"' << text << '"';
    }
}

TEST_F(Audience, AccountIdReachesTheWireAsCustomerId) {
    // The same parsing reaches the wire: "+12" becomes 12 and "12a" becomes 0.
    for (const auto& [text, value] : std::vector<std::pair<std::string, std::int64_t>>{
             {"+12", 12}, {"12a", 0}, {"-3", -3}}) {
        auto config = configuration(text, "u", std::nullopt, std::nullopt, Texts{});
        EXPECT_EQ(encode("c", VelkoraPageType::homePage, config)["customerId"], value) << text;
    }
}
