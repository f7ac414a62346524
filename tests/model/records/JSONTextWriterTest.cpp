/*
 * Checks that the streaming JSON writer gives, for a cart, exactly the bytes nlohmann-json's
 * dump() gives for the value that text parses to, and that it yields nothing for carts JSON cannot
 * carry. Each table row names one cart. The rows cover escapes, multi-byte UTF-8, empty and many
 * attributes and categories, extreme doubles and both int32 ends. Rows marked refused hold a
 * non-finite amount or malformed UTF-8 in a text member. Every row goes through the `written`
 * helper and is judged the same way.
 */
#include "model/JSONTextWriter.hpp"
#include "model/VelkoraJSON.hpp"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

using namespace velkora;

namespace {

// Wraps the callback form of writtenJSON so a row needs only its cart; an empty optional is what
// the refused rows must produce.
std::optional<std::string> written(const VelkoraCart& cart) {
    return writtenJSON([&](JSONTextWriter& writer) { writeJSON(writer, cart); });
}

// One string fills several members, so a byte sequence is tested in each of them at once:
// product("S", 19.99, …) has sku "S", productId "P-S", brand "Brand S", and the same price and
// list price.
VelkoraProduct product(std::string text, double price, std::optional<std::map<std::string, std::string>> attributes,
                       std::vector<std::string> categories = {"shoes"}, std::int32_t quantity = 1) {
    return VelkoraProduct(text, "P-" + text, price, price, "Brand " + text, std::move(categories),
                          std::move(attributes), quantity);
}

// The name shows in the failure trace; refused marks a cart whose writing must produce no text.
struct Row {
    const char* name;
    VelkoraCart cart;
    bool refused = false;
};

}  // namespace

// The text is written without a JSON object, and must be the very bytes nlohmann-json writes
// for the value it reads as: the same escapes, number forms and member order. What JSON cannot
// carry faithfully is refused.
TEST(JSONTextWriter, WritesTheBytesOfTheJSONObject) {
    constexpr double inf = std::numeric_limits<double>::infinity();
    const std::vector<Row> table = {
        {"empty cart", VelkoraCart("c", {}, 0, 0, 0)},
        {"plain", VelkoraCart("c-1", {product("S", 19.99, std::nullopt)}, 19.99, 19.99, 1)},
        {"escapes", VelkoraCart("quote\" back\\ slash/ \b\f\n\r\t \x01\x1f \x7f",
                                {product("tab\there", 1, std::map<std::string, std::string>{{"k\"ey", "v\\al\n"}})}, 1,
                                1, 1)},
        {"multi-byte texts", VelkoraCart("caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x9b\x92",
                                         {product("\xe6\x97\xa5\xe6\x9c\xac", 2, std::nullopt, {"\xc3\xa9t\xc3\xa9"})},
                                         2, 2, 1)},
        {"attributes empty and many",
         VelkoraCart("c", {product("a", 1, std::map<std::string, std::string>{}),
                           product("b", 1, std::map<std::string, std::string>{{"z", "1"}, {"A", "2"}, {"a", "3"}})},
                     2, 2, 2)},
        {"no categories, several", VelkoraCart("c", {product("a", 1, std::nullopt, {}),
                                                     product("b", 1, std::nullopt, {"x", "", "y"})},
                                               2, 2, 2)},
        {"numbers", VelkoraCart("c", {product("a", 0.1, std::nullopt), product("b", -0.0, std::nullopt),
                                      product("c", 1e21, std::nullopt), product("d", 1e-7, std::nullopt),
                                      product("e", 123456789.125, std::nullopt), product("f", 5e-324, std::nullopt),
                                      product("g", std::numeric_limits<double>::max(), std::nullopt),
                                      product("h", 100, std::nullopt), product("i", -42.5, std::nullopt)},
                                0.30000000000000004, 1e15, 9)},
        {"quantities at the ends", VelkoraCart("c", {product("a", 1, std::nullopt, {}, -2147483647 - 1),
                                                     product("b", 1, std::nullopt, {}, 2147483647)},
                                               1, 1, -2147483647 - 1)},
        {"total not finite", VelkoraCart("c", {}, inf, 0, 0), true},
        {"subtotal not finite", VelkoraCart("c", {}, 0, std::nan(""), 0), true},
        {"price not finite", VelkoraCart("c", {product("a", -inf, std::nullopt)}, 1, 1, 1), true},
        {"overlong form", VelkoraCart("\xc0\xaf", {}, 0, 0, 0), true},
        {"lone continuation byte", VelkoraCart("c", {product("a\x80", 1, std::nullopt)}, 1, 1, 1), true},
        {"cut-off sequence", VelkoraCart("c", {product("a", 1, std::nullopt, {"\xe2\x82"})}, 1, 1, 1), true},
        {"surrogate", VelkoraCart("c", {product("a", 1, std::map<std::string, std::string>{{"k", "\xed\xa0\x80"}})}, 1,
                                  1, 1), true},
        {"above U+10FFFF", VelkoraCart("\xf4\x90\x80\x80", {}, 0, 0, 0), true},
        {"bad attribute name", VelkoraCart("c", {product("a", 1, std::map<std::string, std::string>{{"\xff", "v"}})},
                                           1, 1, 1), true},
    };
    for (const auto& row : table) {
        SCOPED_TRACE(row.name);
        const auto text = written(row.cart);
        if (row.refused) {
            // Google Test evaluates the streamed message only when the expectation fails, so *text
            // is read only when a text exists.
            EXPECT_FALSE(text.has_value()) << *text;
            continue;
        }
        ASSERT_TRUE(text.has_value());
        // Text that is not JSON makes parse throw and fails the row. Otherwise dump writes the
        // parsed value compactly with its object keys sorted, so any difference in spacing, escape
        // choice, number spelling or member order shows as unequal strings.
        EXPECT_EQ(*text, nlohmann::json::parse(*text).dump());
    }
}
