/*
 * Tests decoding and encoding of products and carts against nlohmann-json values. A product is
 * decoded as a reply's would be: its JSON is dumped to text, read by parseReplyJSON, then handed
 * to productFromJSON. Tables apply one change to a valid product and say whether it must still
 * decode. Quantities are judged on their written spelling, through a helper that splices raw text
 * into the document. The encoding tests check the member set, null attributes, the round trip,
 * failure on non-finite amounts, a cart's omitted discount, and that copies share one stored
 * value.
 */
#include "model/StrictJSONReader.hpp"
#include "model/VelkoraJSON.hpp"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

using namespace velkora;
using nlohmann::json;

namespace {

// The reference product: all eight members, attributes included. It must equal both the decode of
// this JSON and the encoding of plainProduct with {"color": "red"}.
json validProductJSON() {
    return json::parse(R"({
        "sku": "S-1", "productId": "P-1", "price": 19.99, "listPrice": 24.5, "brand": "Acme",
        "categories": ["shoes", "sale"], "attributes": {"color": "red"}, "quantity": 2
    })");
}

// The same values as validProductJSON. Attributes default to nullopt, which encodes as a null
// member rather than a missing one.
VelkoraProduct plainProduct(std::optional<std::map<std::string, std::string>> attributes = std::nullopt) {
    return VelkoraProduct("S-1", "P-1", 19.99, 24.5, "Acme", {"shoes", "sale"}, std::move(attributes), 2);
}

// Decoded as a reply's product is: from its text.
std::optional<VelkoraProduct> decode(const json& object) { return productFromJSON(parseReplyJSON(object.dump())); }

// Setting quantity to 0 first gives a known spelling, "quantity":0, in dump's compact output. That
// member is then replaced by raw text, so spellings such as "30e-1" or "-0.0" reach the reader
// unchanged; a json number would lose them. With "3e0" the text ends with …"quantity":3e0….
std::string withQuantityText(const std::string& quantity) {
    json object = validProductJSON();
    object["quantity"] = 0;
    std::string text = object.dump();
    const std::string member = "\"quantity\":0";
    return text.replace(text.find(member), member.size(), "\"quantity\":" + quantity);
}

// change edits a fresh copy of the valid product; decodes says whether productFromJSON must then
// yield a value.
struct DecodeRow {
    std::string name;
    std::function<void(json&)> change;
    bool decodes;
};

}  // namespace

TEST(ProductJSON, DecodingIsStrict) {
    // Integer prices and a whole-valued double quantity decode, and both int32 ends are inclusive.
    // Attributes may be missing, null or empty. Any other required member missing, null or of the
    // wrong type refuses the whole product, while unknown members are ignored.
    const std::vector<DecodeRow> table = {
        {"complete", [](json&) {}, true},
        {"unknown members ignored", [](json& j) { j["colour"] = 3; j["extra"] = {{"a", 1}}; }, true},
        {"integer prices", [](json& j) { j["price"] = 10; j["listPrice"] = -3; }, true},
        {"quantity 3.0 is whole", [](json& j) { j["quantity"] = 3.0; }, true},
        {"quantity at int32 max", [](json& j) { j["quantity"] = 2147483647; }, true},
        {"quantity at int32 min", [](json& j) { j["quantity"] = -2147483648LL; }, true},
        {"empty categories", [](json& j) { j["categories"] = json::array(); }, true},
        {"attributes missing", [](json& j) { j.erase("attributes"); }, true},
        {"attributes null", [](json& j) { j["attributes"] = nullptr; }, true},
        {"attributes empty", [](json& j) { j["attributes"] = json::object(); }, true},
        {"quantity 2.5", [](json& j) { j["quantity"] = 2.5; }, false},
        {"quantity 3000000000", [](json& j) { j["quantity"] = 3000000000LL; }, false},
        {"quantity below int32", [](json& j) { j["quantity"] = -2147483649LL; }, false},
        {"quantity as text", [](json& j) { j["quantity"] = "2"; }, false},
        {"quantity as boolean", [](json& j) { j["quantity"] = true; }, false},
        {"quantity missing", [](json& j) { j.erase("quantity"); }, false},
        {"brand missing", [](json& j) { j.erase("brand"); }, false},
        {"brand null", [](json& j) { j["brand"] = nullptr; }, false},
        {"sku missing", [](json& j) { j.erase("sku"); }, false},
        {"productId a number", [](json& j) { j["productId"] = 7; }, false},
        {"price as text", [](json& j) { j["price"] = "19.99"; }, false},
        {"listPrice missing", [](json& j) { j.erase("listPrice"); }, false},
        {"categories missing", [](json& j) { j.erase("categories"); }, false},
        {"categories not texts", [](json& j) { j["categories"] = {"a", 1}; }, false},
        {"categories a text", [](json& j) { j["categories"] = "shoes"; }, false},
        {"attribute value not a text", [](json& j) { j["attributes"] = {{"size", 42}}; }, false},
        {"attributes an array", [](json& j) { j["attributes"] = json::array(); }, false},
    };
    for (const auto& row : table) {
        SCOPED_TRACE(row.name);
        json object = validProductJSON();
        row.change(object);
        // The dumped object in the message shows exactly what was fed to the decoder.
        EXPECT_EQ(decode(object).has_value(), row.decodes) << object.dump();
    }
    // Valid JSON that is not an object must still be refused.
    for (const char* notAnObject : {"[]", "null", "\"sku\"", "3"}) {
        EXPECT_FALSE(productFromJSON(parseReplyJSON(notAnObject)).has_value()) << notAnObject;
    }
}

TEST(ProductJSON, QuantityIsJudgedAsWritten) {
    // A fraction or an exponent counts when the text is a whole number; the double it rounds
    // to decides nothing ("1.0000000000000001" reads as the double 1).
    const std::vector<std::pair<std::string, std::optional<std::int32_t>>> table = {
        {"3.0", 3},
        {"3e0", 3},
        {"30e-1", 3},
        {"0.3E1", 3},
        {"-3.0", -3},
        {"-3E+0", -3},
        {"-0.0", 0},
        {"2147483647.0", 2147483647},
        {"-2147483648e0", -2147483647 - 1},
        {"1.0000000000000001", std::nullopt},
        {"-1.0000000000000001", std::nullopt},
        {"1.0000000000000001e0", std::nullopt},
        {"2147483648.0", std::nullopt},
        {"-2147483649e0", std::nullopt},
        {"1e30", std::nullopt},
        {"3e-1", std::nullopt},
    };
    // Traced: "30e-1" and "0.3E1" are exactly 3, and "-0.0" gives 0. "3e-1" is 0.3, which is not
    // whole. "2147483648.0" is whole but one above int32 max. "1.0000000000000001" is refused even
    // though it reads as the double 1, because its text is not a whole number.
    for (const auto& [quantity, expected] : table) {
        const std::string text = withQuantityText(quantity);
        SCOPED_TRACE(text);
        const auto product = productFromJSON(parseReplyJSON(text));
        // An assertion, so a mismatch stops here before *expected would read an empty optional.
        ASSERT_EQ(product.has_value(), expected.has_value());
        if (product) EXPECT_EQ(product->quantity(), *expected);
    }
}

TEST(ProductJSON, DecodedFieldsAreTheMembers) {
    auto product = decode(validProductJSON());
    ASSERT_TRUE(product.has_value());
    // Equality of the whole product shows every member was taken from the JSON of the same name.
    EXPECT_EQ(*product, plainProduct(std::map<std::string, std::string>{{"color", "red"}}));

    json noAttributes = validProductJSON();
    noAttributes["attributes"] = nullptr;
    noAttributes["quantity"] = 3.0;
    auto decoded = decode(noAttributes);
    ASSERT_TRUE(decoded.has_value());
    // A null attributes member decodes to no attributes at all…
    EXPECT_FALSE(decoded->attributes().has_value());
    EXPECT_EQ(decoded->quantity(), 3);

    json empty = validProductJSON();
    empty["attributes"] = json::object();
    auto withEmpty = decode(empty);
    ASSERT_TRUE(withEmpty.has_value());
    ASSERT_TRUE(withEmpty->attributes().has_value());
    // …while an empty object decodes to a present, empty map, so the two stay distinct.
    EXPECT_TRUE(withEmpty->attributes()->empty());
}

TEST(ProductJSON, EncodesEveryMemberAndNullAttributes) {
    auto withAttributes = toJSON(plainProduct(std::map<std::string, std::string>{{"color", "red"}}));
    ASSERT_TRUE(withAttributes.has_value());
    // json equality compares values, not text, so member order plays no part here.
    EXPECT_EQ(*withAttributes, validProductJSON());

    auto without = toJSON(plainProduct());
    ASSERT_TRUE(without.has_value());
    ASSERT_TRUE(without->contains("attributes"));
    EXPECT_TRUE((*without)["attributes"].is_null());
    // Eight members: attributes is written as null, not left out.
    EXPECT_EQ(without->size(), 8u);
    // The int32 quantity is written as an integer, never as a floating-point number.
    EXPECT_TRUE((*without)["quantity"].is_number_integer());

    // What the library writes, it reads back unchanged.
    for (const auto& product : {plainProduct(), plainProduct(std::map<std::string, std::string>{{"k", "v"}})}) {
        auto encoded = toJSON(product);
        ASSERT_TRUE(encoded.has_value());
        // Encoding, dumping and decoding must give back a product equal to the one encoded.
        EXPECT_EQ(productFromJSON(parseReplyJSON(encoded->dump())), product);
    }
}

TEST(ProductJSON, AmountsJSONCannotCarryFailTheEncoding) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    // A NaN price or an infinite list price leaves toJSON empty instead of writing a value JSON
    // has no form for.
    EXPECT_FALSE(toJSON(VelkoraProduct("s", "p", nan, 1, "b", {}, std::nullopt, 1)).has_value());
    EXPECT_FALSE(toJSON(VelkoraProduct("s", "p", 1, -inf, "b", {}, std::nullopt, 1)).has_value());
}

TEST(CartJSON, EncodesExactlyFiveMembersAndNeverTheDiscount) {
    // The discount is the only value 7.25 in the cart; no other amount, product ones included,
    // prints as it.
    const VelkoraCart cart("C-9", {plainProduct(), plainProduct()}, 45.5, 40.0, 3, 7.25);
    ASSERT_EQ(cart.discountValue(), 7.25);
    auto encoded = toJSON(cart);
    ASSERT_TRUE(encoded.has_value());
    std::vector<std::string> keys;
    for (const auto& item : encoded->items()) keys.push_back(item.key());
    // nlohmann-json's default object keeps keys sorted, so the expected order is alphabetical, not
    // the order the members were written.
    EXPECT_EQ(keys, (std::vector<std::string>{"cartId", "items", "quantity", "subtotal", "total"}));
    EXPECT_EQ((*encoded)["cartId"], "C-9");
    EXPECT_EQ((*encoded)["total"], 45.5);
    EXPECT_EQ((*encoded)["subtotal"], 40.0);
    EXPECT_EQ((*encoded)["quantity"], 3);
    ASSERT_EQ((*encoded)["items"].size(), 2u);
    // Each item is encoded exactly as the product encodes on its own.
    EXPECT_EQ((*encoded)["items"][0], *toJSON(plainProduct()));
    // Searching the text for 7.25 proves the discount is not hidden under some other key.
    EXPECT_EQ(encoded->dump().find("7.25"), std::string::npos);
}

TEST(CartJSON, TheEmptyCart) {
    const VelkoraCart cart;
    EXPECT_EQ(cart.cartId(), "");
    EXPECT_TRUE(cart.items().empty());
    // A default cart has an empty id, no items and no discount.
    EXPECT_FALSE(cart.discountValue().has_value());
    auto encoded = toJSON(cart);
    ASSERT_TRUE(encoded.has_value());
    EXPECT_EQ(*encoded, json::parse(R"({"cartId": "", "items": [], "total": 0, "subtotal": 0, "quantity": 0})"));
    // No items are still written as an empty array, not as null or a missing member.
    EXPECT_TRUE((*encoded)["items"].is_array());
}

TEST(CartJSON, ValuesAreTakenAsGiven) {
    // Nothing is recomputed or checked: quantity need not match the items, totals may disagree.
    const VelkoraCart cart("", {plainProduct()}, -1.5, 99.0, 0);
    // Here quantity 0 disagrees with one item, and the total is below the subtotal, yet encoding
    // succeeds.
    auto encoded = toJSON(cart);
    ASSERT_TRUE(encoded.has_value());
    EXPECT_EQ((*encoded)["quantity"], 0);
    EXPECT_EQ((*encoded)["total"], -1.5);
    EXPECT_EQ((*encoded)["subtotal"], 99.0);
}

TEST(CartJSON, ANonFiniteAmountAnywhereFailsTheEncoding) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    EXPECT_FALSE(toJSON(VelkoraCart("c", {}, nan, 1, 1)).has_value());
    EXPECT_FALSE(toJSON(VelkoraCart("c", {}, 1, inf, 1)).has_value());
    const VelkoraProduct badItem("s", "p", 1, nan, "b", {}, std::nullopt, 1);
    // One bad item among good ones is enough to fail the whole cart.
    EXPECT_FALSE(toJSON(VelkoraCart("c", {plainProduct(), badItem}, 1, 1, 2)).has_value());
    // A non-finite discount is never sent, so it cannot spoil the cart's JSON.
    EXPECT_TRUE(toJSON(VelkoraCart("c", {}, 1, 1, 1, nan)).has_value());
}

TEST(Records, CopiesShareOneImmutableValue) {
    const VelkoraProduct product = plainProduct();
    const VelkoraProduct copy = product;  // NOLINT(performance-unnecessary-copy-initialization)
    // Equal addresses show a copy refers to the same stored value instead of duplicating its
    // members.
    EXPECT_EQ(&copy.sku(), &product.sku());
    const VelkoraCart cart("c", {product}, 1, 1, 1);
    const VelkoraCart cartCopy = cart;  // NOLINT(performance-unnecessary-copy-initialization)
    EXPECT_EQ(&cartCopy.items(), &cart.items());
    EXPECT_EQ(cartCopy, cart);
    // Equality does include the discount: a discount of 0.0 differs from none, though it is never
    // encoded.
    EXPECT_FALSE(cart == VelkoraCart("c", {product}, 1, 1, 1, 0.0));
}
