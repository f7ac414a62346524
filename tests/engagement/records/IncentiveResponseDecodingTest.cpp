/*
 * Checks the incentive reply decoder, whose body is a single JSON object, with the same table
 * method. A full reply is built with two tiers and three products, and each member is spoiled in
 * turn. Each spoiled member must fail the whole reply with a diagnostic naming it, while optional
 * members that are missing or null must decode as empty. Products are judged by their own rules,
 * and a bad one is reported through its array's name. Further tests cover each integer member's
 * 32- or 64-bit width, integers judged from their written text, discount kinds including an
 * unknown one, body shapes, unknown keys, and the public fromJSON entry points.
 */
#include "DecodeTable.hpp"

#include "engagement/VelkoraIncentiveResponseDecoder.hpp"
#include "model/VelkoraErrorsValue.hpp"

#include <velkora/VelkoraIncentiveResponse.hpp>

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

using namespace velkora;
using namespace velkora::testing;

namespace {

using Reply = std::shared_ptr<const VelkoraIncentiveResponse>;
using Outcome = VelkoraParseOutcome<Reply>;
using DiscountKind = VelkoraIncentiveResult::DiscountValueType;

// Numbers are derived from index, so tier 1 has threshold 50, previousThreshold 0, maxValue 10,
// minValue 5, discount value 5 and id tier-1, while tier 2 has threshold 100 and id tier-2. type
// sets the discount kind.
json tier(int index, int type) {
    return {{"isFirstTier", index == 1},
            {"isLastTier", false},
            {"index", index},
            {"threshold", 50 * index},
            {"previousThreshold", 50 * (index - 1)},
            {"maxValue", 10 * index},
            {"minValue", 5 * index},
            {"id", "tier-" + std::to_string(index)},
            {"metadata", {{"label", "Tier " + std::to_string(index)}}},
            {"discountResult", {{"value", 5 * index}, {"type", type}}}};
}

// Products differ only in sku and the derived productId. attributes is null, which the read-back
// compares as std::nullopt. price and listPrice are fractional, while quantity is an integer.
json product(const std::string& sku) {
    return {{"sku", sku},           {"productId", "p-" + sku}, {"price", 19.99}, {"listPrice", 24.5},
            {"brand", "Acme"},      {"categories", {"shoes"}}, {"attributes", nullptr}, {"quantity", 2}};
}

// A reply with every member filled.
json fullReply() {
    // currentTier has discount type 0 and nextTier type 1, so both known kinds are read back. The
    // cart holds product a and the page holds b and c, which the product rows address as
    // /cartEligibleItems/0 and /pageEligibleItems/1.
    return {{"currentTier", tier(1, 0)},
            {"nextTier", tier(2, 1)},
            {"expirationDate", 1735689600000LL},
            {"incentiveId", 42},
            {"cartEligibleItems", {product("a")}},
            {"pageEligibleItems", {product("b"), product("c")}}};
}

// decodeText passes bytes as written, which is needed where a number literal must reach the
// decoder unchanged.
Outcome decode(const json& body) { return VelkoraIncentiveResponseDecoder::parse(bytesOf(body)); }
Outcome decodeText(std::string_view body) { return VelkoraIncentiveResponseDecoder::parse(bytes(body)); }

// As in the connect tests, a failure needs parseFailure plus a diagnostic that contains
// diagnosticNames as a substring.
void expectParseFailure(const Outcome& outcome, const std::string& diagnosticNames) {
    ASSERT_TRUE(outcome.result.isFailure());
    EXPECT_EQ(asVelkoraErrors(*outcome.result.error()), VelkoraErrors::parseFailure());
    ASSERT_TRUE(outcome.diagnostic.has_value());
    EXPECT_NE(outcome.diagnostic->find(diagnosticNames), std::string::npos) << *outcome.diagnostic;
}

// Both levels are checked: value() must be set, and the shared pointer it holds must be non-null.
// EXPECT does not stop the test, so the throw prevents dereferencing an empty reply, and gtest
// reports the uncaught exception as a failure of the running test.
const VelkoraIncentiveResponse& decoded(const Outcome& outcome) {
    EXPECT_TRUE(outcome.result.isSuccess()) << outcome.diagnostic.value_or("");
    EXPECT_TRUE(outcome.result.value() && *outcome.result.value());
    if (!outcome.result.value() || !*outcome.result.value()) throw std::runtime_error("no reply");
    return **outcome.result.value();
}

// A spoiling row as in the connect tests, except that pointer addresses the whole reply object
// rather than one array element.
struct Member {
    std::string pointer;
    Kind kind;
    bool required;
    std::vector<json> alsoRefused = {};
    std::function<bool(const VelkoraIncentiveResponse&)> isEmpty = {};  // optional members
};

// Builds one tier's rows under the tier path, with get choosing which tier the isEmpty checks
// read. Widths differ by member: index and discount type are int64 rows, while the thresholds,
// limits and discount value are int32 rows. metadata must be an object of text values and also
// refuses a bare text or number.
std::vector<Member> tierMembers(const std::string& tier,
                                std::function<const std::optional<VelkoraTier>&(const VelkoraIncentiveResponse&)> get) {
    return {
        {tier, Kind::object, false, {}, [get](auto& r) { return !get(r); }},
        {tier + "/isFirstTier", Kind::boolean, true},
        {tier + "/isLastTier", Kind::boolean, true},
        {tier + "/index", Kind::int64, true},
        {tier + "/threshold", Kind::int32, true},
        {tier + "/previousThreshold", Kind::int32, true},
        {tier + "/maxValue", Kind::int32, true},
        {tier + "/minValue", Kind::int32, true},
        {tier + "/id", Kind::text, true},
        {tier + "/metadata", Kind::textDictionary, false, {"x", 5}, [get](auto& r) { return !get(r)->metadata(); }},
        {tier + "/discountResult", Kind::object, true},
        {tier + "/discountResult/type", Kind::int64, true},
        {tier + "/discountResult/value", Kind::int32, true},
    };
}

std::vector<Member> members() {
    // Top-level rows come first, followed by product rows that spoil one member inside an existing
    // product. pageEligibleItems also refuses [{}], since a product needs its required members.
    std::vector<Member> list = {
        {"/expirationDate", Kind::int64, true},
        {"/incentiveId", Kind::int32, true},
        {"/cartEligibleItems", Kind::array, false, {json::array({5}), json::array({nullptr})},
         [](auto& r) { return !r.cartEligibleItems(); }},
        {"/pageEligibleItems", Kind::array, false, {json::array({json::object()})},
         [](auto& r) { return !r.pageEligibleItems(); }},
        // A product is decoded by the product's own rules; one bad product fails the reply.
        {"/pageEligibleItems/1/quantity", Kind::int32, true, {}, {}},
        {"/pageEligibleItems/1/price", Kind::number, true, {}, {}},
        {"/cartEligibleItems/0/sku", Kind::text, true, {}, {}},
    };
    // The lambdas return auto& so they yield a reference to the decoded reply's own optional tier,
    // matching the getter type tierMembers takes.
    for (auto& m : tierMembers("/currentTier", [](auto& r) -> auto& { return r.currentTier(); })) list.push_back(m);
    for (auto& m : tierMembers("/nextTier", [](auto& r) -> auto& { return r.nextTier(); })) list.push_back(m);
    return list;
}

// The trailing slash matches members inside either product array but not the arrays themselves,
// e.g. /pageEligibleItems/1/quantity matches while /pageEligibleItems does not.
bool isProductMember(const std::string& pointer) { return pointer.find("EligibleItems/") != std::string::npos; }

}  // namespace

// Reads back every member of fullReply, including discount types 0 and 1 as discountKind0 and
// discountKind1, the null product attributes as std::nullopt, and the second page product by its
// sku.
TEST(IncentiveReplyDecoding, AFullReplyReadsBackEveryMember) {
    auto outcome = decode(fullReply());
    const auto& reply = decoded(outcome);
    EXPECT_FALSE(outcome.diagnostic);

    EXPECT_EQ(reply.expirationDate(), 1735689600000LL);
    EXPECT_EQ(reply.incentiveId(), 42);
    ASSERT_TRUE(reply.currentTier());
    const VelkoraTier& current = *reply.currentTier();
    EXPECT_TRUE(current.isFirstTier());
    EXPECT_FALSE(current.isLastTier());
    EXPECT_EQ(current.index(), 1);
    EXPECT_EQ(current.threshold(), 50);
    EXPECT_EQ(current.previousThreshold(), 0);
    EXPECT_EQ(current.maxValue(), 10);
    EXPECT_EQ(current.minValue(), 5);
    EXPECT_EQ(current.id(), "tier-1");
    EXPECT_EQ(current.metadata(), (std::map<std::string, std::string>{{"label", "Tier 1"}}));
    EXPECT_EQ(current.discountResult().value(), 5);
    EXPECT_EQ(current.discountResult().type(), DiscountKind::discountKind0);
    ASSERT_TRUE(reply.nextTier());
    EXPECT_EQ(reply.nextTier()->index(), 2);
    EXPECT_EQ(reply.nextTier()->threshold(), 100);
    EXPECT_EQ(reply.nextTier()->discountResult().type(), DiscountKind::discountKind1);

    ASSERT_TRUE(reply.cartEligibleItems());
    ASSERT_EQ(reply.cartEligibleItems()->size(), 1u);
    EXPECT_EQ(reply.cartEligibleItems()->front(),
              VelkoraProduct("a", "p-a", 19.99, 24.5, "Acme", {"shoes"}, std::nullopt, 2));
    ASSERT_TRUE(reply.pageEligibleItems());
    ASSERT_EQ(reply.pageEligibleItems()->size(), 2u);
    EXPECT_EQ(reply.pageEligibleItems()->at(1).sku(), "c");
}

TEST(IncentiveReplyDecoding, EverySpoiledMemberFailsTheReplyAndIsNamed) {
    for (const auto& member : members()) {
        std::vector<std::pair<std::string, std::optional<json>>> spoilers;
        for (auto& [label, value] : refusedValues(member.kind)) spoilers.emplace_back(label, value);
        for (auto& value : member.alsoRefused) spoilers.emplace_back(value.dump(), value);
        if (member.required) {
            spoilers.emplace_back("missing", std::nullopt);
            spoilers.emplace_back("null", json(nullptr));
        }
        for (const auto& [label, value] : spoilers) {
            SCOPED_TRACE(member.pointer + " <- " + label);
            // The product decoder does not say which member was wrong, only which product.
            const std::string named = isProductMember(member.pointer)
                                          ? json::json_pointer(member.pointer).parent_pointer().parent_pointer().back()
                                          : lastKey(member.pointer);
            // For a product member, two parent steps on /pageEligibleItems/1/quantity give
            // /pageEligibleItems, so the diagnostic must contain pageEligibleItems. Any other
            // member must be named by its last key, e.g. threshold.
            expectParseFailure(decode(mutated(fullReply(), member.pointer, value)), named);
        }
    }
}

// Optional rows, whether removed or null, must decode and read as empty through isEmpty. A reply
// holding only the two required top-level members is also valid, and all four optional parts are
// then empty.
TEST(IncentiveReplyDecoding, OptionalMemberMissingOrNullIsEmpty) {
    for (const auto& member : members()) {
        if (member.required) continue;
        for (const std::optional<json>& value : {std::optional<json>(), std::optional<json>(nullptr)}) {
            SCOPED_TRACE(member.pointer + (value ? " null" : " missing"));
            auto outcome = decode(mutated(fullReply(), member.pointer, value));
            EXPECT_TRUE(member.isEmpty(decoded(outcome)));
        }
    }
    // The least a reply can be.
    const auto leastOutcome = decodeText(R"({"expirationDate": 1, "incentiveId": 2})");
    const auto& least = decoded(leastOutcome);
    EXPECT_FALSE(least.currentTier());
    EXPECT_FALSE(least.nextTier());
    EXPECT_FALSE(least.cartEligibleItems());
    EXPECT_FALSE(least.pageEligibleItems());
}

// Discount types 0 and 1, written as an integer or as 1.0, map to their kinds. Any other integer,
// whether negative, 397265 or INT64_MAX, decodes as unknownDiscountKind rather than failing.
// discountValueTypeWithRawValue gives a kind for 397265 and for 1 but nothing for 2, whereas a
// decoded type 2 becomes unknownDiscountKind.
TEST(IncentiveReplyDecoding, DiscountKinds) {
    struct Case {
        json type;
        DiscountKind expected;
    };
    const std::vector<Case> cases = {
        {0, DiscountKind::discountKind0},      {1, DiscountKind::discountKind1},      {1.0, DiscountKind::discountKind1},
        {2, DiscountKind::unknownDiscountKind}, {-1, DiscountKind::unknownDiscountKind}, {397265, DiscountKind::unknownDiscountKind},
        {json::parse("9223372036854775807"), DiscountKind::unknownDiscountKind},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("type " + c.type.dump());
        auto outcome = decode(mutated(fullReply(), "/currentTier/discountResult/type", c.type));
        EXPECT_EQ(decoded(outcome).currentTier()->discountResult().type(), c.expected);
    }
    EXPECT_EQ(VelkoraIncentiveResult::rawValue(DiscountKind::unknownDiscountKind), 397265);
    EXPECT_EQ(VelkoraIncentiveResult::discountValueTypeWithRawValue(397265), DiscountKind::unknownDiscountKind);
    EXPECT_EQ(VelkoraIncentiveResult::discountValueTypeWithRawValue(1), DiscountKind::discountKind1);
    EXPECT_FALSE(VelkoraIncentiveResult::discountValueTypeWithRawValue(2));
}

TEST(IncentiveReplyDecoding, EachIntegerHasItsOwnWidth) {
    // 2^31 fits the 64-bit members but not the 32-bit ones.
    const json big = json::parse("2147483648");
    auto wide = decode(mutated(mutated(fullReply(), "/expirationDate", big), "/currentTier/index", big));
    EXPECT_EQ(decoded(wide).expirationDate(), 2147483648LL);
    EXPECT_EQ(decoded(wide).currentTier()->index(), 2147483648LL);

    // The int32 members accept exactly their limits: -2147483648 for incentiveId and 2147483647
    // for a threshold.
    auto extremes = decode(mutated(mutated(fullReply(), "/incentiveId", json::parse("-2147483648")),
                                   "/nextTier/threshold", json::parse("2147483647")));
    EXPECT_EQ(decoded(extremes).incentiveId(), INT32_MIN);
    EXPECT_EQ(decoded(extremes).nextTier()->threshold(), INT32_MAX);

    // A json double with no fraction is taken as the whole number it equals.
    auto zeroFraction = decode(mutated(fullReply(), "/incentiveId", 7.0));
    EXPECT_EQ(decoded(zeroFraction).incentiveId(), 7);
}

TEST(IncentiveReplyDecoding, IntegersAreJudgedAsWrittenNotAsTheirDouble) {
    // Beyond 2^53 a double no longer holds every whole number, and a fraction such as
    // 2.0000000000000001 reads as the double 2: the text decides, in any form, within the
    // member's width.
    using Read = std::function<std::int64_t(const VelkoraIncentiveResponse&)>;
    const Read expiration = [](const VelkoraIncentiveResponse& r) { return r.expirationDate(); };
    const Read incentiveId = [](const VelkoraIncentiveResponse& r) { return r.incentiveId(); };
    const Read tierIndex = [](const VelkoraIncentiveResponse& r) { return r.currentTier()->index(); };
    const Read quantity = [](const VelkoraIncentiveResponse& r) { return (*r.cartEligibleItems())[0].quantity(); };
    struct Row {
        const char* pointer;
        const char* literal;
        Read read;
        std::optional<std::int64_t> expected;  // none: refused
    };
    // Each literal replaces one number in the reply text. int64 members accept INT64_MAX and
    // INT64_MIN written with .0, but refuse 9223372036854775808.0, -9.3e18, 1e19 and 1e400.
    // 17356896000000E-1 shows a negative exponent dividing exactly by ten. The int32 incentiveId
    // refuses 1e18 and 2147483648.0 but accepts 7.7e1 as 77 and -20E-1 as -2, while 7.75e1 is 77.5
    // and is refused.
    const std::vector<Row> rows = {
        {"/expirationDate", "9007199254740993.0", expiration, 9007199254740993LL},
        {"/expirationDate", "9007199254740993e0", expiration, 9007199254740993LL},
        {"/expirationDate", "-9007199254740993.0", expiration, -9007199254740993LL},
        {"/expirationDate", "-9007199254740993E+0", expiration, -9007199254740993LL},
        {"/expirationDate", "9.007199254740993e15", expiration, 9007199254740993LL},
        {"/expirationDate", "1e18", expiration, 1000000000000000000LL},
        {"/expirationDate", "-9.2e18", expiration, -9200000000000000000LL},
        {"/expirationDate", "9223372036854775807.0", expiration, INT64_MAX},
        {"/expirationDate", "-9223372036854775808.0", expiration, INT64_MIN},
        {"/expirationDate", "9223372036854775808.0", expiration, std::nullopt},
        {"/expirationDate", "-9.3e18", expiration, std::nullopt},
        {"/expirationDate", "1e19", expiration, std::nullopt},
        {"/expirationDate", "1e400", expiration, std::nullopt},
        {"/expirationDate", "9007199254740992.0", expiration, 9007199254740992LL},
        {"/expirationDate", "-9007199254740992e0", expiration, -9007199254740992LL},
        {"/expirationDate", "9007199254740993", expiration, 9007199254740993LL},  // plain digits: exact
        {"/expirationDate", "-9223372036854775808", expiration, INT64_MIN},
        {"/expirationDate", "1.7356896e12", expiration, 1735689600000LL},
        {"/expirationDate", "17356896000000E-1", expiration, 1735689600000LL},
        {"/incentiveId", "2.0000000000000001", incentiveId, std::nullopt},
        {"/incentiveId", "-2.0000000000000001", incentiveId, std::nullopt},
        {"/incentiveId", "2.0000000000000001e0", incentiveId, std::nullopt},
        {"/incentiveId", "-2.0000000000000001E0", incentiveId, std::nullopt},
        {"/incentiveId", "2.5e0", incentiveId, std::nullopt},
        {"/incentiveId", "7.75e1", incentiveId, std::nullopt},
        {"/incentiveId", "77.0", incentiveId, 77},
        {"/incentiveId", "7.7e1", incentiveId, 77},
        {"/incentiveId", "1e18", incentiveId, std::nullopt},
        {"/incentiveId", "9007199254740993.0", incentiveId, std::nullopt},
        {"/incentiveId", "-9.2e18", incentiveId, std::nullopt},
        {"/incentiveId", "2147483648.0", incentiveId, std::nullopt},
        {"/incentiveId", "2.0", incentiveId, 2},
        {"/incentiveId", "2e0", incentiveId, 2},
        {"/incentiveId", "-2.0", incentiveId, -2},
        {"/incentiveId", "-20E-1", incentiveId, -2},
        {"/incentiveId", "-2147483648.0", incentiveId, INT32_MIN},
        {"/currentTier/index", "9007199254740993.0", tierIndex, 9007199254740993LL},
        {"/currentTier/index", "-9007199254740993e0", tierIndex, -9007199254740993LL},
        {"/currentTier/index", "1e18", tierIndex, 1000000000000000000LL},
        {"/currentTier/index", "-9.2e18", tierIndex, -9200000000000000000LL},
        {"/currentTier/index", "3.00", tierIndex, 3},
        {"/cartEligibleItems/0/quantity", "1.0000000000000001", quantity, std::nullopt},
        {"/cartEligibleItems/0/quantity", "-1.0000000000000001", quantity, std::nullopt},
        {"/cartEligibleItems/0/quantity", "1.0000000000000001e0", quantity, std::nullopt},
        {"/cartEligibleItems/0/quantity", "1.0", quantity, 1},
        {"/cartEligibleItems/0/quantity", "-1e0", quantity, -1},
    };
    for (const auto& row : rows) {
        const std::string body = withNumberText(fullReply(), row.pointer, row.literal);
        SCOPED_TRACE(std::string(row.pointer) + ": " + row.literal);
        const auto outcome = decodeText(body);
        if (!row.expected) {
            // The streamed message is evaluated only when the EXPECT fails, so decoded is reached
            // only when a refused literal unexpectedly decoded, and its value is then printed.
            EXPECT_TRUE(outcome.result.isFailure()) << "decoded as " << row.read(decoded(outcome));
            continue;
        }
        ASSERT_TRUE(outcome.result.isSuccess()) << outcome.diagnostic.value_or("");
        EXPECT_EQ(row.read(decoded(outcome)), *row.expected);
    }
}

// The incentive body must be a JSON object: an array holding a valid reply and a bare string are
// both refused with a diagnostic mentioning object.
TEST(IncentiveReplyDecoding, BodyShapes) {
    expectParseFailure(decode(json::array({fullReply()})), "object");  // an array, even of a valid reply
    expectParseFailure(decodeText(""), "not valid JSON");             // zero bytes are a body, not JSON
    expectParseFailure(decodeText("{\"expirationDate\": 1,"), "not valid JSON");
    expectParseFailure(decodeText("\"text\""), "object");
    // Refused while it is read, before any tree is built.
    expectParseFailure(decodeText(std::string(100000, '[') + std::string(100000, ']')), "nested deeper than 256 levels");
}

// Unknown keys at top level, in a tier and in a discount are skipped. The product given the
// warehouse key is then replaced by an empty array, so that key never reaches the decoder. The
// empty list must stay present rather than becoming absent.
TEST(IncentiveReplyDecoding, UnknownKeysAreIgnoredAndEmptyListsKept) {
    json body = fullReply();
    body["campaign"] = {{"nested", {1, 2}}};
    body["currentTier"]["colour"] = "gold";
    body["currentTier"]["discountResult"]["currency"] = "EUR";
    body["cartEligibleItems"][0]["warehouse"] = 3;
    body["cartEligibleItems"] = json::array();
    auto outcome = decode(body);
    ASSERT_TRUE(decoded(outcome).cartEligibleItems());
    EXPECT_TRUE(decoded(outcome).cartEligibleItems()->empty());
    EXPECT_EQ(decoded(outcome).currentTier()->id(), "tier-1");
}

// Each public fromJSON takes JSON text and yields a value that tests false on any refusal.
// Refusals include incentiveId 2147483648 overflowing 32 bits, text that is not JSON, a number
// where a Boolean is expected, and a discount type written as text. A tier decodes alone from its
// own object, and the unknown discount type 397265 is accepted here too.
TEST(IncentiveReplyDecoding, PublicDecodingFollowsTheSameRules) {
    auto reply = VelkoraIncentiveResponse::fromJSON(fullReply().dump());
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->incentiveId(), 42);
    EXPECT_FALSE(VelkoraIncentiveResponse::fromJSON(R"({"expirationDate": 1, "incentiveId": 2147483648})"));
    EXPECT_FALSE(VelkoraIncentiveResponse::fromJSON("not json"));

    auto tier = VelkoraTier::fromJSON(fullReply()["nextTier"].dump());
    ASSERT_TRUE(tier);
    EXPECT_EQ(tier->id(), "tier-2");
    EXPECT_FALSE(VelkoraTier::fromJSON(R"({"isFirstTier": 1})"));

    auto result = VelkoraIncentiveResult::fromJSON(R"({"type": 397265, "value": 3})");
    ASSERT_TRUE(result);
    EXPECT_EQ(result->type(), DiscountKind::unknownDiscountKind);
    EXPECT_EQ(result->value(), 3);
    EXPECT_FALSE(VelkoraIncentiveResult::fromJSON(R"({"type": "1", "value": 3})"));
}
