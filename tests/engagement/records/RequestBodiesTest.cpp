/*
 * Checks the JSON request bodies built from an incentive record against golden objects: the
 * connect body, the incentive body before and after a connect reply sets its engagement id, the
 * audience frozen when the record is made, refused page kinds, and values JSON cannot carry. The
 * fixture switches the process-wide settings to the phone idiom and restores them afterwards. Its
 * configuration keeps a defaults store in a temporary directory. Goldens are compared member by
 * member, so member order is free, while encodeText must equal the compact dump of the encoded
 * object.
 */
#include "DecodeTable.hpp"

#include "engagement/VelkoraConnectParams.hpp"
#include "engagement/VelkoraConnectResponseDecoder.hpp"
#include "engagement/VelkoraIncentiveParams.hpp"
#include "model/VelkoraConfigurationsAccess.hpp"
#include "platform/storage/UserDefaults.hpp"
#include "support/TempDir.hpp"

#include <velkora/VelkoraSettings.hpp>

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

using namespace velkora;
using namespace velkora::testing;

namespace {

// Builds the path used in failure messages, e.g. ("body.cart.items", 1) gives
// "body.cart.items[1]".
std::string elementPath(const std::string& path, std::size_t i) { return path + '[' + std::to_string(i) + ']'; }

// Compares two JSON values member by member, whatever order the members were written in, and
// reports each difference by its path. A whole number must stay a whole number.
void expectSameJSON(const json& actual, const json& expected, const std::string& path = "body") {
    // Objects are checked both ways: every expected key must be present, then every actual key
    // must be expected.
    if (expected.is_object()) {
        ASSERT_TRUE(actual.is_object()) << path << " is " << actual.dump();
        for (const auto& [key, value] : expected.items()) {
            if (!actual.contains(key)) {
                ADD_FAILURE() << path << " lacks \"" << key << '"';
                // Moving on after a missing key reports it once and still compares the remaining
                // members.
                continue;
            }
            expectSameJSON(actual.at(key), value, path + '.' + key);
        }
        for (const auto& [key, value] : actual.items()) {
            EXPECT_TRUE(expected.contains(key)) << path << " has unexpected \"" << key << "\": " << value.dump();
        }
    } else if (expected.is_array()) {
        ASSERT_TRUE(actual.is_array()) << path << " is " << actual.dump();
        // Asserting the size first returns from this call before actual[i] could index past the
        // end of a shorter array.
        ASSERT_EQ(actual.size(), expected.size()) << path;
        for (std::size_t i = 0; i < expected.size(); ++i) expectSameJSON(actual[i], expected[i], elementPath(path, i));
    } else if (expected.is_number_integer()) {
        // An integer in the golden needs an integer in the body, so a customerId of 1234 written
        // as 1234.0 fails here.
        EXPECT_TRUE(actual.is_number_integer()) << path << " is " << actual.dump();
        EXPECT_EQ(actual, expected) << path;
    } else if (expected.is_number_float()) {
        // A float in the golden accepts any number, compared exactly as a double, so 20.0 also
        // matches an encoded 20.
        ASSERT_TRUE(actual.is_number()) << path << " is " << actual.dump();
        EXPECT_EQ(actual.get<double>(), expected.get<double>()) << path;
    } else {
        // Strings, booleans and nulls: the type name is compared first, so null against "" reads
        // as a type mismatch.
        EXPECT_EQ(actual.type_name(), std::string(expected.type_name())) << path;
        EXPECT_EQ(actual, expected) << path;
    }
}

// Audience expected from configuration_ with the cartPage kind; deviceType "mobileApp" goes with
// the phone idiom set by the fixture.
const json kAudience = json::parse(R"({
    "userId": "u7", "customerId": 1234, "cartId": "cart-9", "tempUserId": "",
    "trafficSources": ["email", "push"], "deviceType": "mobileApp", "attributes": {"tier": "gold"},
    "pageType": "cartPage", "retailerVisitor": "visitor-1"
})");

// Cart expected from cart() with its defaults: the discount value is absent, product b's missing
// attributes are null, and its empty brand and categories are kept.
const json kCart = json::parse(R"({
    "cartId": "cart-9",
    "items": [
        {"sku": "a", "productId": "p-a", "price": 19.99, "listPrice": 24.5, "brand": "Acme",
         "categories": ["shoes", "sale"], "attributes": {"size": "42"}, "quantity": 2},
        {"sku": "b", "productId": "p-b", "price": 20.0, "listPrice": 20.0, "brand": "",
         "categories": [], "attributes": null, "quantity": 1}
    ],
    "total": 64.48, "subtotal": 59.98, "quantity": 3
})");

// With its defaults this reproduces kCart; the parameters let a case replace the total, the first
// product's price or the cart id.
VelkoraCart cart(double total = 64.48, double price = 19.99, std::string cartId = "cart-9") {
    return VelkoraCart(cartId,
                       {VelkoraProduct("a", "p-a", price, 24.5, "Acme", {"shoes", "sale"},
                                       std::map<std::string, std::string>{{"size", "42"}}, 2),
                        VelkoraProduct("b", "p-b", 20.0, 20.0, "", {}, std::nullopt, 1)},
                       total, 59.98, 3, /*discountValue, never sent*/ 5.0);
}

class RequestBodies : public ::testing::Test {
protected:
    // store_ can use dir_'s path because members are built in declaration order and dir_ is
    // declared first; configuration_ keeps &store_, so it must stay declared after store_.
    RequestBodies() : store_(dir_.path() / "defaults.json") {
        // The settings are process-wide; the copy is restored in the destructor so later tests see
        // them unchanged.
        saved_ = VelkoraSettings::current();
        auto settings = saved_;
        settings.deviceIdiom = VelkoraDeviceIdiom::phone;
        VelkoraSettings::set(settings);
    }
    ~RequestBodies() override { VelkoraSettings::set(saved_); }

    // Returns null when make refuses the page type, which APageKindWithoutAKindMakesNoRecord
    // relies on.
    std::shared_ptr<VelkoraIncentiveParams> incentive(VelkoraCart c, VelkoraPageType pageType = VelkoraPageType::cartPage) {
        return VelkoraIncentiveParams::make(std::move(c), pageType, configuration_);
    }

    // The decoder reads a JSON array, so the element is wrapped in brackets; a fixture that fails
    // to decode throws with the decoder's diagnostic.
    VelkoraConnectResponse reply(const std::string& element) {
        auto outcome = VelkoraConnectResponseDecoder::parse(bytes("[" + element + "]"));
        if (!outcome.result.isSuccess()) throw std::runtime_error(outcome.diagnostic.value_or("bad reply"));
        return *outcome.result.value();
    }

    velkora::testing::TempDir dir_;
    platform::UserDefaults store_;
    VelkoraSettings saved_;
    VelkoraConfigurations configuration_ = VelkoraConfigurationsAccess::make(
        "1234", "u7", std::nullopt, "visitor-1", false, std::map<std::string, std::string>{{"tier", "gold"}},
        std::vector<std::string>{"email", "push"}, &store_);
};

}  // namespace

TEST_F(RequestBodies, ConnectBodyMatchesTheGolden) {
    auto record = incentive(cart());
    ASSERT_TRUE(record);
    // Built from the record's own audience and cart, so both bodies draw on the same values.
    const VelkoraConnectParams connect(record->audience(), record->cart());
    EXPECT_EQ(connect.schema(), "6.0");
    auto body = connect.encode();
    ASSERT_TRUE(body);
    expectSameJSON(*body, {{"audience", kAudience}, {"cart", kCart}, {"schema", "6.0"}});
    // The text goes out as written: it must be the object's own compact text, names in order.
    EXPECT_EQ(connect.encodeText(), body->dump());
}

TEST_F(RequestBodies, IncentiveBodyMatchesTheGoldenBeforeAndAfterTheConnectReply) {
    auto record = incentive(cart());
    ASSERT_TRUE(record);
    EXPECT_EQ(record->pageType(), VelkoraPageType::cartPage);
    // engagementId is present from the start, holding null until a reply updates it.
    json golden = {{"engagementId", nullptr}, {"audience", kAudience}, {"cart", kCart}, {"schema", "6.0"},
                   {"items", json::array()}};

    // Not yet updated: the key is there, holding null.
    auto before = record->encode();
    ASSERT_TRUE(before);
    expectSameJSON(*before, golden);
    EXPECT_EQ(record->encodeText(), before->dump());

    record->update(reply(R"({"engagement": {"id": "eng-7", "operationId": "op-1", "triggers": []},
                             "variant": {"name": "B", "isControl": false, "isEngagementVisible": true},
                             "operation": {"id": "op-1", "name": "Spring"}})"));
    // Only engagementId changes after the reply; audience and cart stay as golden.
    golden["engagementId"] = "eng-7";
    auto after = record->encode();
    ASSERT_TRUE(after);
    expectSameJSON(*after, golden);
    EXPECT_EQ(record->encodeText(), after->dump());

    // A reply without an engagement gives the empty text, not null.
    record->update(reply(R"({"variant": {"name": "B", "isControl": false, "isEngagementVisible": true}})"));
    // A reply with no engagement block sets the id to "" rather than leaving it null.
    EXPECT_EQ(record->engagementId(), std::optional<std::string>(""));
    golden["engagementId"] = "";
    auto withoutEngagement = record->encode();
    ASSERT_TRUE(withoutEngagement);
    expectSameJSON(*withoutEngagement, golden);

    // Both requests of one call carry the same audience and cart.
    auto connectBody = VelkoraConnectParams(record->audience(), record->cart()).encode();
    ASSERT_TRUE(connectBody);
    // Equality here shows the connect and incentive bodies carry identical audience and cart
    // objects.
    EXPECT_EQ((*connectBody)["audience"], (*after)["audience"]);
    EXPECT_EQ((*connectBody)["cart"], (*after)["cart"]);
}

TEST_F(RequestBodies, AudienceIsFixedWhenTheRecordIsMade) {
    auto record = incentive(cart(), VelkoraPageType::homePage);
    ASSERT_TRUE(record);
    // Changing the client id after the record is made must not reach the record's audience.
    VelkoraConfigurationsAccess::setClientId(configuration_, "someone-else", false);
    auto body = record->encode();
    ASSERT_TRUE(body);
    EXPECT_EQ((*body)["audience"]["userId"], "u7");
    EXPECT_EQ((*body)["audience"]["pageType"], "homePage");
}

TEST_F(RequestBodies, APageKindWithoutAKindMakesNoRecord) {
    // Values cast straight into the page type that make is expected to refuse.
    EXPECT_FALSE(incentive(cart(), static_cast<VelkoraPageType>(3)));
    EXPECT_FALSE(incentive(cart(), static_cast<VelkoraPageType>(14)));
}

TEST_F(RequestBodies, WhatJSONCannotCarryGivesNoBody) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        const char* label;
        VelkoraCart cart;
    };
    // NaN and infinities have no JSON form and the 0xff byte is not UTF-8, yet each record is
    // still made; only encoding fails.
    const std::vector<Case> cases = {
        {"NaN total", cart(nan)},
        {"infinite total", cart(-inf)},
        {"infinite price", cart(64.48, inf)},
        {"NaN subtotal", VelkoraCart("c", {}, 1.0, nan, 0)},
        {"NaN list price", VelkoraCart("c", {VelkoraProduct("s", "p", 1.0, nan, "", {}, std::nullopt, 1)}, 1, 1, 1)},
        {"cart id not UTF-8", cart(64.48, 19.99, "cart-\xff")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        auto record = incentive(c.cart);
        ASSERT_TRUE(record);
        EXPECT_FALSE(VelkoraConnectParams(record->audience(), record->cart()).encode());
        EXPECT_FALSE(record->encode());
        // Even after a reply updates the record, the bad cart still yields no body.
        record->update(reply("{}"));
        EXPECT_FALSE(record->encode());
    }
}
