/*
 * Tests how VelkoraTrackParams builds the JSON tracking record from a cart, an optional incentive
 * reply, an optional configuration, a device and a bundle, and how its setters and update from a
 * connect reply change that record. Money is sent as whole hundredths rounded half away from zero.
 * An amount with no 64-bit hundredths makes the record unsendable and is listed in refusedKeys.
 * Absent optional members drop their keys instead of sending null. The helpers decode fixture
 * replies with the library's own decoders and throw when a fixture does not decode.
 */
#include "tracking/VelkoraTrackParams.hpp"

#include "TrackingFixtures.hpp"
#include "engagement/VelkoraConnectResponseDecoder.hpp"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <set>
#include <string_view>

using namespace velkora;
namespace vt = velkora::testing;
using nlohmann::json;
using Texts = std::vector<std::string>;

namespace {

VelkoraConnectResponse connectReply(std::string_view element) {
    // The connect decoder takes a JSON array, so the single element is wrapped in brackets; a
    // fixture that does not decode throws with the body in the message.
    const std::string body = "[" + std::string(element) + "]";
    auto outcome = VelkoraConnectResponseDecoder::parse(
        std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(body.data()), body.size()));
    const auto* reply = outcome.result.value();
    if (reply == nullptr) throw std::runtime_error("fixture connect reply does not decode: " + body);
    return *reply;
}

std::string tierJSON(std::int64_t index, std::int32_t threshold, std::int32_t value) {
    return json{{"isFirstTier", false}, {"isLastTier", false}, {"index", index}, {"threshold", threshold},
                {"previousThreshold", 0}, {"maxValue", 0}, {"minValue", 0}, {"id", "t"},
                {"discountResult", {{"value", value}, {"type", 0}}}}
        .dump();
}

std::shared_ptr<const VelkoraIncentiveResponse> incentiveReply(std::optional<std::string> currentTier,
                                                               std::optional<std::string> nextTier) {
    // Only the tiers given are appended, so a missing tier is absent from the reply text rather
    // than null.
    std::string text = R"({"expirationDate": 1700000000, "incentiveId": 12)";
    if (currentTier) text += R"(, "currentTier": )" + *currentTier;
    if (nextTier) text += R"(, "nextTier": )" + *nextTier;
    text += "}";
    auto reply = VelkoraIncentiveResponse::fromJSON(text);
    if (!reply) throw std::runtime_error("fixture incentive reply does not decode: " + text);
    return reply;
}

VelkoraProduct product(std::string sku, double price, double listPrice, Texts categories, std::int32_t quantity) {
    return VelkoraProduct(sku, "id-" + sku, price, listPrice, "Acme", std::move(categories), std::nullopt, quantity);
}

VelkoraCart cartOf(std::vector<VelkoraProduct> items, double total, std::string cartId = "cart-9") {
    // Both totals are set to the given total and the cart's own quantity is 0, so items_quantity
    // in a record can only come from summing the items.
    return VelkoraCart(std::move(cartId), std::move(items), total, total, 0);
}

// The record of a cart, with no configuration and no reply, on a fixed device and bundle.
VelkoraTrackParams plainRecord(const VelkoraCart& cart = cartOf({}, 0),
                               const std::shared_ptr<const VelkoraIncentiveResponse>& reply = nullptr,
                               const std::optional<VelkoraConfigurations>& configuration = std::nullopt,
                               const platform::Bundle& bundle = vt::shopBundle()) {
    return VelkoraTrackParams(VelkoraEventType::pageView, VelkoraPageTypeString::homePage, cart, reply, configuration,
                              vt::fakeDevice("iPhone15,2"), bundle);
}

json encoded(const VelkoraTrackParams& record) {
    auto text = record.encodeText();
    if (!text) throw std::runtime_error("record does not encode");
    auto object = json::parse(*text);
    // The text goes out as written: it must be the object's own compact text, names in order.
    EXPECT_EQ(*text, object.dump());
    return object;
}

// The 29 keys of a fresh record, plus show, coupon_code, and the four keys that update copies from
// a connect reply: 35 in all.
const std::set<std::string> kAllKeys = {
    "event_type",     "page_type",          "cart_total_after_discount", "tracking_id",
    "cart_discount_value", "referrer",      "page_referrer",             "organic_discount",
    "added_other_incentive_type", "applied_coupon", "show",             "coupon_code",
    "retailer_visitor", "affiliate_id",     "eligible",                  "sample_group",
    "operation_name", "operation_id",       "current_tier",              "current_tier_index",
    "next_tier",      "relative_discount",  "cart_id",                   "items_quantity",
    "cart_total_before_discount", "original_price", "purchase_amount",  "quantity",
    "sku",            "category",           "device_type",               "agent",
    "cart_total_discount_value", "brivantel_pixel", "version",
};

std::set<std::string> keysOf(const json& object) {
    std::set<std::string> keys;
    for (const auto& [key, value] : object.items()) keys.insert(key);
    return keys;
}

}  // namespace

// An order line of a configured shopper with an incentive reply, updated from a connect reply:
// every member and where it comes from.
TEST(TrackParamsJSON, OrderLineGolden) {
    vt::ConfigurationMaker configurations;
    const auto configuration = configurations.make("4242", "client-7", std::nullopt, VelkoraDeviceIdiom::pad);
    const auto shoes = product("SKU-1", 17.5, 19.99, {"Shoes", "Sale"}, 1);
    const auto socks = product("SKU-2", 0.25, 0.29, {"Socks"}, 2);
    const auto cart = cartOf({shoes, socks}, 18.5);
    const auto reply = incentiveReply(tierJSON(1, 100, 5), tierJSON(2, 200, 10));

    // On a phone: the configuration's device kind (made on a pad) is the one sent.
    VelkoraTrackParams record(VelkoraEventType::orderLinePixel, VelkoraPageTypeString::confirmationPage, cart, reply,
                              configuration, vt::fakeDevice("iPhone15,2"), vt::shopBundle());
    // Each money setter stores hundredths, so the shoes' price of 17.5 becomes purchase_amount
    // 1750.
    record.setPurchaseAmount(shoes.price());
    record.setOriginalPrice(shoes.listPrice());
    record.setQuantity(shoes.quantity());
    record.setTrackingId("order-77");
    record.setCartDiscountValue(2.07);
    record.setSku(shoes.sku());
    record.setCategory(shoes.categories());
    record.setCouponCode("SAVE10");
    // applied_coupon is the list joined with ", ", while coupon_code is sent exactly as given.
    record.setAppliedCoupon(Texts{"SAVE10", "VIP"});
    record.setOrganicDiscount(false);
    // update fills eligible, sample_group, operation_name and operation_id from the reply's
    // operation and variant.
    record.update(connectReply(R"({"engagement": {"id": "eng-1", "operationId": "op-1"},
                                   "variant": {"name": "B", "isControl": false, "isEngagementVisible": true},
                                   "operation": {"id": "op-1", "name": "Spring"}})"));

    const json expected = {
        {"event_type", "OrderLine"},
        {"page_type", "confirmationPage"},
        {"cart_total_after_discount", 1850},      // cart total 18.5
        {"tracking_id", "order-77"},
        {"cart_discount_value", 207},             // 2.07
        {"referrer", ""},
        {"page_referrer", ""},
        {"organic_discount", "False"},
        {"added_other_incentive_type", 0},
        {"applied_coupon", "SAVE10, VIP"},
        {"coupon_code", "SAVE10"},
        {"retailer_visitor", "client-7"},         // the client id
        {"affiliate_id", 4242},                   // the account id
        {"eligible", "True"},                     // the reply names an operation
        {"sample_group", "B"},                    // variant name
        {"operation_name", "Spring"},
        {"operation_id", "op-1"},
        {"current_tier", 5},                      // current tier's discount value
        {"current_tier_index", 2},                // its index plus one
        {"next_tier", 10},                        // next tier's discount value
        {"relative_discount", 200},               // next tier's threshold
        {"cart_id", "cart-9"},
        {"items_quantity", 3},
        {"cart_total_before_discount", 2057},     // 1 x 19.99 + 2 x 0.29
        {"original_price", 1999},                 // 19.99, rounded rather than cut to 1998
        {"purchase_amount", 1750},
        {"quantity", 1},
        {"sku", "SKU-1"},
        {"category", "Shoes, Sale"},
        {"device_type", "tabletApp"},
        {"agent", "iOS;16.4.1;APPLE;iPhone15,2;com.example.shop;3.2.1"},
        {"cart_total_discount_value", 207},       // 2057 - 1850
        {"brivantel_pixel", 0},
        {"version", "6.0"},
    };
    const json actual = encoded(record);
    EXPECT_EQ(actual, expected) << actual.dump(2);
    EXPECT_EQ(actual.size(), 34U);  // an order line never says whether the incentive was shown

    // Only a page view sets "show"; with it the record carries every key there is.
    record.setHasDisplayedVelkoraIncentive(true);
    auto withShow = expected;
    withShow["show"] = "True";
    EXPECT_EQ(encoded(record), withShow);
    // With show set, the keys are exactly kAllKeys.
    EXPECT_EQ(keysOf(encoded(record)), kAllKeys);
    EXPECT_EQ(kAllKeys.size(), 35U);
}

TEST(TrackParamsJSON, FreshRecordHas29KeysAndNoNulls) {
    vt::ScopedSettings settings;
    // No configuration is passed, so device_type follows the fake device, a phone, and comes out
    // as mobileApp.
    settings.update([](VelkoraSettings& s) { s.deviceIdiom = VelkoraDeviceIdiom::phone; });
    // One item at list price 2.5 times 2 gives 500 hundredths before discount against a total of
    // 400, so the discount value is 500 - 400 = 100.
    const auto record = plainRecord(cartOf({product("S", 1, 2.5, {}, 2)}, 4.0));
    const json actual = encoded(record);

    const json expected = {
        {"event_type", "PageView"},        {"page_type", "homePage"},
        {"cart_total_after_discount", 400}, {"tracking_id", ""},
        {"cart_discount_value", 0},         {"referrer", ""},
        {"page_referrer", ""},              {"organic_discount", ""},
        {"added_other_incentive_type", 0},  {"applied_coupon", ""},
        {"retailer_visitor", ""},           {"affiliate_id", 0},
        {"current_tier", 0},                {"current_tier_index", 0},
        {"next_tier", 0},                   {"relative_discount", 0},
        {"cart_id", "cart-9"},              {"items_quantity", 2},
        {"cart_total_before_discount", 500}, {"original_price", 0},
        {"purchase_amount", 0},             {"quantity", 0},
        {"sku", ""},                        {"category", ""},
        {"device_type", "mobileApp"},       {"agent", "iOS;16.4.1;APPLE;iPhone15,2;com.example.shop;3.2.1"},
        {"cart_total_discount_value", 100}, {"brivantel_pixel", 0},
        {"version", "6.0"},
    };
    EXPECT_EQ(actual, expected) << actual.dump(2);
    EXPECT_EQ(actual.size(), 29U);
    // Members with no value are sent as empty text or 0, never as null.
    for (const auto& [key, value] : actual.items()) EXPECT_FALSE(value.is_null()) << key;
    EXPECT_EQ(record.pageType(), VelkoraPageTypeString::homePage);
    EXPECT_EQ(record.eventType(), VelkoraEventType::pageView);
}

TEST(TrackParamsConstruction, CartTotals) {
    struct Row {
        std::string name;
        std::vector<VelkoraProduct> items;
        double total;
        std::int64_t after, before, difference, count;
    };
    // after is the total in hundredths; before is the sum of list price times quantity in
    // hundredths; difference is before minus after; count is the sum of quantities. For example, 3
    // x 3.5 = 10.5 gives 1050, and 1050 - 1000 = 50.
    const std::vector<Row> table = {
        {"empty cart", {}, 12.34, 1234, 0, -1234, 0},
        {"19.99 is 1999, not 1998", {}, 19.99, 1999, 0, -1999, 0},
        {"negative total rounds away from zero", {}, -0.29, -29, 0, 29, 0},
        {"list total summed once, then rounded",
         {product("A", 19.99, 19.99, {}, 1), product("B", 0.29, 0.29, {}, 2)}, 20.57, 2057, 2057, 0, 3},
        {"price plays no part, list price does",
         {product("A", 1.0, 3.5, {}, 3)}, 10.0, 1000, 1050, 50, 3},
        {"negative quantities count as given",
         {product("A", 1.0, 2.0, {}, -1), product("B", 1.0, 1.0, {}, 4)}, 2.0, 200, 200, 0, 3},
    };
    for (const auto& row : table) {
        SCOPED_TRACE(row.name);
        const VelkoraCart cart = cartOf(row.items, row.total);
        const json actual = encoded(plainRecord(cart));
        EXPECT_EQ(actual["cart_total_after_discount"], row.after);
        EXPECT_EQ(actual["cart_total_before_discount"], row.before);
        EXPECT_EQ(actual["cart_total_discount_value"], row.difference);
        EXPECT_EQ(actual["items_quantity"], row.count);
        // A purchase works the sums out once and hands them to each of its records: same record.
        const VelkoraTrackParams shared(VelkoraEventType::pageView, VelkoraPageTypeString::homePage, cart,
                                        VelkoraCartSums::of(cart), nullptr, std::nullopt,
                                        vt::fakeDevice("iPhone15,2"), vt::shopBundle());
        EXPECT_EQ(encoded(shared), actual);
    }
}

TEST(TrackParamsConstruction, TierValues) {
    struct Row {
        std::string name;
        std::shared_ptr<const VelkoraIncentiveResponse> reply;
        std::int64_t currentValue, currentIndex, nextValue, threshold;
    };
    // current_tier and current_tier_index come from the current tier, and are 0 without one.
    // next_tier and relative_discount come from the next tier, or from the current tier when it is
    // the only one. The index gains one, except that INT64_MAX stays INT64_MAX, so INT64_MIN
    // becomes INT64_MIN + 1.
    const std::vector<Row> table = {
        {"no reply", nullptr, 0, 0, 0, 0},
        {"reply without tiers", incentiveReply(std::nullopt, std::nullopt), 0, 0, 0, 0},
        {"current tier only", incentiveReply(tierJSON(2, 100, 10), std::nullopt), 10, 3, 10, 100},
        {"current tier of index 0", incentiveReply(tierJSON(0, 50, 4), std::nullopt), 4, 1, 4, 50},
        {"next tier only", incentiveReply(std::nullopt, tierJSON(1, 200, 15)), 0, 0, 15, 200},
        {"both tiers", incentiveReply(tierJSON(1, 100, 5), tierJSON(2, 300, 20)), 5, 2, 20, 300},
        {"negative values pass through", incentiveReply(tierJSON(-3, -7, -9), std::nullopt), -9, -2, -9, -7},
        {"the largest index saturates", incentiveReply(tierJSON(INT64_MAX, 100, 10), std::nullopt), 10, INT64_MAX, 10,
         100},
        {"the smallest index plus one", incentiveReply(tierJSON(INT64_MIN, 100, 10), std::nullopt), 10,
         INT64_MIN + 1, 10, 100},
    };
    for (const auto& row : table) {
        SCOPED_TRACE(row.name);
        const json actual = encoded(plainRecord(cartOf({}, 0), row.reply));
        EXPECT_EQ(actual["current_tier"], row.currentValue);
        EXPECT_EQ(actual["current_tier_index"], row.currentIndex);
        EXPECT_EQ(actual["next_tier"], row.nextValue);
        EXPECT_EQ(actual["relative_discount"], row.threshold);
    }
}

TEST(TrackParamsConstruction, IdentityFromConfiguration) {
    vt::ConfigurationMaker configurations;
    {
        SCOPED_TRACE("no configuration: the running device's kind");
        vt::ScopedSettings settings;
        // Settings say phone while the fake device is a pad; the expected tabletApp shows that,
        // without a configuration, the device passed in decides.
        settings.update([](VelkoraSettings& s) { s.deviceIdiom = VelkoraDeviceIdiom::phone; });
        VelkoraTrackParams record(VelkoraEventType::pageView, VelkoraPageTypeString::homePage, cartOf({}, 0), nullptr,
                                  std::nullopt, vt::fakeDevice("iPad8,1", platform::UIUserInterfaceIdiom::pad),
                                  vt::shopBundle());
        const json actual = encoded(record);
        EXPECT_EQ(actual["retailer_visitor"], "");
        EXPECT_EQ(actual["affiliate_id"], 0);
        EXPECT_EQ(actual["device_type"], "tabletApp");
    }
    {
        SCOPED_TRACE("temporary client id only: no retailer visitor");
        const json actual = encoded(plainRecord(cartOf({}, 0), nullptr,
                                                configurations.make("42", std::nullopt, "temp-1")));
        EXPECT_EQ(actual["retailer_visitor"], "");
        EXPECT_EQ(actual["affiliate_id"], 42);
    }

    // affiliate_id is the account id read as a whole signed 64-bit number. A leading sign is
    // accepted, and any space or other character gives 0. A value one past INT64_MAX also gives 0
    // instead of wrapping.
    const std::vector<std::pair<std::string, std::int64_t>> accounts = {
        {"42", 42}, {"+42", 42}, {"-42", -42}, {"", 0}, {"abc", 0}, {" 42", 0}, {"42 ", 0},
        {"9223372036854775807", std::numeric_limits<std::int64_t>::max()}, {"9223372036854775808", 0},
    };
    for (const auto& [accountId, affiliate] : accounts) {
        SCOPED_TRACE("account id '" + accountId + "'");
        const auto configuration = configurations.make(accountId, "c", std::nullopt);
        const json actual = encoded(plainRecord(cartOf({}, 0), nullptr, configuration));
        EXPECT_EQ(actual["affiliate_id"], affiliate);
    }
}

TEST(TrackParamsConstruction, AgentText) {
    struct Row {
        std::string name;
        VelkoraBundleInfo bundle;
        std::string agent;
    };
    // The agent is the system name, system version, APPLE, machine, bundle identifier and short
    // version, joined by semicolons. A missing bundle value leaves its field empty but keeps the
    // separators, and a bundle with no information dictionary empties both bundle fields.
    const std::vector<Row> table = {
        {"complete", {true, "Shop", "com.example.shop", "3.2.1", "1"},
         "iOS;16.4.1;APPLE;iPhone15,2;com.example.shop;3.2.1"},
        {"no short version", {true, "Shop", "com.example.shop", std::nullopt, "1"},
         "iOS;16.4.1;APPLE;iPhone15,2;com.example.shop;"},
        {"no bundle identifier", {true, "Shop", std::nullopt, "3.2.1", "1"}, "iOS;16.4.1;APPLE;iPhone15,2;;3.2.1"},
        {"no information dictionary", {false, "Shop", "com.example.shop", "3.2.1", "1"},
         "iOS;16.4.1;APPLE;iPhone15,2;;"},
    };
    for (const auto& row : table) {
        SCOPED_TRACE(row.name);
        const json actual = encoded(plainRecord(cartOf({}, 0), nullptr, std::nullopt, platform::Bundle(row.bundle)));
        EXPECT_EQ(actual["agent"], row.agent);
    }
}

TEST(TrackParamsConstruction, ValuesOutsideSixtyFourBitsMakeTheRecordUnsendable) {
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Row {
        std::string name;
        VelkoraCart cart;
        std::shared_ptr<const VelkoraIncentiveResponse> reply;
        std::vector<std::string> refused;
    };
    // The difference is refused whenever either total is. 1e17 is 1e19 hundredths, above INT64_MAX
    // of about 9.22e18. In the last row both totals fit, at 9.2e18 and -9.2e18, but their
    // difference, 1.84e19, does not.
    const std::vector<Row> table = {
        {"NaN total", cartOf({}, nan), nullptr, {"cart_total_after_discount", "cart_total_discount_value"}},
        {"infinite list price", cartOf({product("A", 1, inf, {}, 1)}, 1), nullptr,
         {"cart_total_before_discount", "cart_total_discount_value"}},
        {"total beyond 64 bits", cartOf({}, 1e17), nullptr, {"cart_total_after_discount", "cart_total_discount_value"}},
        {"difference beyond 64 bits", cartOf({product("A", 1, 9.2e16, {}, 1)}, -9.2e16), nullptr,
         {"cart_total_discount_value"}},
    };
    for (const auto& row : table) {
        SCOPED_TRACE(row.name);
        const auto record = plainRecord(row.cart, row.reply);
        EXPECT_FALSE(record.isSendable());
        EXPECT_FALSE(record.encode().has_value());
        EXPECT_EQ(record.refusedKeys(), row.refused);
    }
}

TEST(TrackParamsSetters, HundredthsRounding) {
    const double inf = std::numeric_limits<double>::infinity();
    // Half a hundredth rounds away from zero, so 0.125 gives 13 and -0.125 gives -13, while 0.0049
    // gives 0. 9.2e16 fits as 9.2e18, but 9.3e16 would be 9.3e18, past INT64_MAX; like infinities
    // and NaN, it gives nothing.
    const std::vector<std::pair<double, std::optional<std::int64_t>>> table = {
        {19.99, 1999},
        {0.29, 29},
        {10.0, 1000},
        {-1.5, -150},
        {0.125, 13},    // exactly half a hundredth: away from zero
        {-0.125, -13},
        {1.005, 101},   // the decimal the app wrote, not its binary neighbour 1.00499...
        {2.675, 268},
        {-0.005, -1},
        {0.005, 1},
        {0.0049, 0},
        {0.004, 0},
        {-0.0, 0},
        {std::numeric_limits<double>::denorm_min(), 0},
        {9.2e16, 9200000000000000000},
        {-9.2e16, -9200000000000000000},
        {9.3e16, std::nullopt},
        {-9.3e16, std::nullopt},
        {std::numeric_limits<double>::max(), std::nullopt},
        {inf, std::nullopt},
        {-inf, std::nullopt},
        {std::numeric_limits<double>::quiet_NaN(), std::nullopt},
    };
    for (const auto& [amount, hundredths] : table) {
        SCOPED_TRACE(::testing::Message() << "amount " << amount);
        EXPECT_EQ(hundredthsOf(amount), hundredths);

        // Each money setter uses the same rule; a refused amount holds the record back.
        using Setter = void (VelkoraTrackParams::*)(double);
        // The same amount goes through each of the three money setters in turn, each time on a
        // fresh record.
        const std::vector<std::pair<Setter, std::string>> setters = {
            {&VelkoraTrackParams::setCartDiscountValue, "cart_discount_value"},
            {&VelkoraTrackParams::setOriginalPrice, "original_price"},
            {&VelkoraTrackParams::setPurchaseAmount, "purchase_amount"},
        };
        for (const auto& [setter, key] : setters) {
            SCOPED_TRACE(key);
            auto record = plainRecord();
            (record.*setter)(amount);
            if (hundredths) {
                ASSERT_TRUE(record.isSendable());
                EXPECT_EQ(encoded(record)[key], *hundredths);
            } else {
                EXPECT_FALSE(record.encode().has_value());
                // refusedKeys then names only the key of the setter that refused the amount.
                EXPECT_EQ(record.refusedKeys(), std::vector<std::string>{key});
                // A usable amount set afterwards makes the record sendable again.
                (record.*setter)(3.5);
                ASSERT_TRUE(record.isSendable());
                EXPECT_EQ(encoded(record)[key], 350);
            }
        }
    }
}

TEST(TrackParamsSetters, JoinedLists) {
    struct Row {
        std::string name;
        std::optional<Texts> list;
        std::string stored;
    };
    // Texts are joined with ", ", but an empty first text adds no separator, while later empty
    // texts keep theirs: {"A", "", "B"} gives "A, , B" and {"", "A"} gives "A". Commas and spaces
    // inside a text are kept as they are.
    const std::vector<Row> table = {
        {"absent keeps what was there", std::nullopt, "before"},
        {"empty list", Texts{}, ""},
        {"one empty text", Texts{""}, ""},
        {"two texts", Texts{"A", "B"}, "A, B"},
        {"leading empty text adds nothing", Texts{"", "A"}, "A"},
        {"empty text in the middle keeps its separator", Texts{"A", "", "B"}, "A, , B"},
        {"trailing empty text", Texts{"A", ""}, "A, "},
        {"commas inside stay", Texts{"A,B", " C "}, "A,B,  C "},
    };
    for (const auto& row : table) {
        SCOPED_TRACE(row.name);
        auto coupons = plainRecord();
        coupons.setAppliedCoupon(Texts{"before"});
        coupons.setAppliedCoupon(row.list);
        const json couponsJSON = encoded(coupons);
        EXPECT_EQ(couponsJSON["applied_coupon"], row.stored);
        // Setting one list leaves the other at its empty default.
        EXPECT_EQ(couponsJSON["category"], "");

        auto categories = plainRecord();
        categories.setCategory(Texts{"before"});
        categories.setCategory(row.list);
        const json categoriesJSON = encoded(categories);
        EXPECT_EQ(categoriesJSON["category"], row.stored);
        EXPECT_EQ(categoriesJSON["applied_coupon"], "");
    }
}

TEST(TrackParamsSetters, PixelLooksForTheCodeInsideTheAppliedCoupons) {
    struct Row {
        std::string name;
        std::optional<std::string> couponCode;
        std::optional<Texts> applied;
        std::int64_t pixel;
    };
    // The pixel is 1 when the coupon code occurs, case-sensitive, anywhere in the joined applied
    // text "AB12, CD", so "12, C" matches across the separator. An empty code is not a match.
    const std::vector<Row> table = {
        {"code inside a longer coupon", "AB", Texts{"AB12", "CD"}, 1},
        {"code equal to a later coupon", "CD", Texts{"AB12", "CD"}, 1},
        {"code spanning the separator", "12, C", Texts{"AB12", "CD"}, 1},
        {"other letter case", "ab", Texts{"AB12", "CD"}, 0},
        {"not there", "XY", Texts{"AB12", "CD"}, 0},
        {"coupons inside the code do not count", "AB12CD", Texts{"AB12", "CD"}, 0},
        {"empty code", "", Texts{"AB12"}, 0},
        {"code against the empty applied text", "AB", std::nullopt, 0},
        {"absent code leaves the starting 0", std::nullopt, Texts{"AB12"}, 0},
    };
    for (const auto& row : table) {
        SCOPED_TRACE(row.name);
        auto record = plainRecord();
        record.setCouponCode(row.couponCode);
        record.setAppliedCoupon(row.applied);
        record.setBrivantelPixel();
        EXPECT_EQ(encoded(record)["brivantel_pixel"], row.pixel);
    }

    // Without a code the flag keeps whatever it held.
    auto record = plainRecord();
    record.setCouponCode("AB");
    record.setAppliedCoupon(Texts{"AB"});
    record.setBrivantelPixel();
    record.setCouponCode(std::nullopt);
    record.setAppliedCoupon(Texts{"XY"});
    record.setBrivantelPixel();
    EXPECT_EQ(encoded(record)["brivantel_pixel"], 1);
}

TEST(TrackParamsSetters, FlagsTextsAndAbsentArguments) {
    auto record = plainRecord();
    // Flags are sent as the texts "True" and "False", except added_other_incentive_type, which is
    // sent as 1 or 0; an empty sku is still sent.
    record.setOrganicDiscount(true);
    record.setHasDisplayedVelkoraIncentive(false);
    record.setAddedOtherIncentiveType(true);
    record.setSku("");
    json actual = encoded(record);
    EXPECT_EQ(actual["organic_discount"], "True");
    EXPECT_EQ(actual["show"], "False");
    EXPECT_EQ(actual["added_other_incentive_type"], 1);
    EXPECT_EQ(actual["sku"], "");

    record.setOrganicDiscount(false);
    record.setHasDisplayedVelkoraIncentive(true);
    record.setAddedOtherIncentiveType(false);
    // A negative quantity is sent as given.
    record.setQuantity(-4);
    record.setTrackingId("T");
    actual = encoded(record);
    EXPECT_EQ(actual["organic_discount"], "False");
    EXPECT_EQ(actual["show"], "True");
    EXPECT_EQ(actual["added_other_incentive_type"], 0);
    EXPECT_EQ(actual["quantity"], -4);
    EXPECT_EQ(actual["tracking_id"], "T");

    // An absent argument removes the member: its key is left out, never sent as null.
    record.setTrackingId(std::nullopt);
    record.setReferrer(std::nullopt);
    record.setPageReferrer(std::nullopt);
    record.setCouponCode(std::nullopt);
    record.setQuantity(std::nullopt);
    actual = encoded(record);
    for (const char* key : {"tracking_id", "referrer", "page_referrer", "coupon_code", "quantity"}) {
        EXPECT_FALSE(actual.contains(key)) << key;
    }
    EXPECT_EQ(actual.size(), 29U - 4U + 1U);  // four removed, "show" added
    for (const auto& [key, value] : actual.items()) EXPECT_FALSE(value.is_null()) << key;
}

TEST(TrackParamsUpdate, FromConnectReply) {
    struct Row {
        std::string name;
        std::string element;
        std::string operationName, operationId, sampleGroup, eligible;
    };
    // eligible is "True" only when the reply names an operation, whatever the variant. A control
    // variant still gives its name as sample_group, and missing parts give empty texts.
    const std::vector<Row> table = {
        {"operation and variant",
         R"({"variant": {"name": "V", "isControl": false, "isEngagementVisible": true},
             "operation": {"id": "O1", "name": "N"}})",
         "N", "O1", "V", "True"},
        {"neither", "{}", "", "", "", "False"},
        {"variant without operation",
         R"({"variant": {"name": "V", "isControl": false, "isEngagementVisible": false}})", "", "", "V", "False"},
        {"control group still names its variant",
         R"({"variant": {"name": "control", "isControl": true, "isEngagementVisible": false},
             "operation": {"id": "O2", "name": "M"}})",
         "M", "O2", "control", "True"},
    };
    for (const auto& row : table) {
        SCOPED_TRACE(row.name);
        auto record = plainRecord();
        record.update(connectReply(row.element));
        const json actual = encoded(record);
        EXPECT_EQ(actual["operation_name"], row.operationName);
        EXPECT_EQ(actual["operation_id"], row.operationId);
        EXPECT_EQ(actual["sample_group"], row.sampleGroup);
        EXPECT_EQ(actual["eligible"], row.eligible);
        // In every row update adds its four keys, so a fresh record's 29 keys become 33, even for
        // the empty reply.
        EXPECT_EQ(actual.size(), 33U);
    }
}

TEST(TrackParamsJSON, TextThatIsNotUTF8IsNotEncoded) {
    auto record = plainRecord();
    // The referrer ends in a byte that is not valid UTF-8; isSendable stays true while encode
    // gives nothing, so the two are separate checks.
    record.setReferrer(std::string("caf\xC3", 4));
    EXPECT_TRUE(record.isSendable());
    EXPECT_FALSE(record.encode().has_value());
    record.setReferrer("café");
    ASSERT_TRUE(record.encode().has_value());
    EXPECT_EQ(encoded(record)["referrer"], "café");
}

TEST(TrackParamsConstruction, PageKindWithoutText) {
    // make returns null for a page kind that has no page-type text, here the kind made from 3 by a
    // cast.
    EXPECT_EQ(VelkoraTrackParams::make(VelkoraEventType::pageView, static_cast<VelkoraPageType>(3), cartOf({}, 0),
                                       nullptr, std::nullopt),
              nullptr);
    auto record = VelkoraTrackParams::make(VelkoraEventType::clearCart, VelkoraPageType::subcategoryPage,
                                           cartOf({}, 0), nullptr, std::nullopt);
    ASSERT_NE(record, nullptr);
    // subcategoryPage is written "subCategoryPage" in the record, with a capital C.
    EXPECT_EQ(encoded(*record)["page_type"], "subCategoryPage");
    EXPECT_EQ(encoded(*record)["event_type"], "ClearCart");
}
