/*
 * Checks the connect reply decoder against a table of members. A complete one-element array is
 * built, then each member in turn is removed, set to null, or given a value of the wrong kind or
 * out of range. The decoder must then refuse the whole reply with the parseFailure error and a
 * diagnostic naming that member. Optional members that are missing or null must instead decode as
 * empty. Further tests pin integer handling by the written number text, the accepted body shapes,
 * the choice of the first element, tolerance of unknown keys, and refusal of deeply nested input.
 */
#include "DecodeTable.hpp"

#include "engagement/VelkoraConnectResponseDecoder.hpp"
#include "model/VelkoraErrorsValue.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

using namespace velkora;
using namespace velkora::testing;

namespace {

using Outcome = VelkoraParseOutcome<VelkoraConnectResponse>;
using TriggerType = VelkoraTrigger::TriggerType;

// One reply element with every member filled.
json fullElement() {
    // Every pointer in members() addresses a member of exactly this shape, so a member added here
    // is only spoiled once members() gets a row for it. The read-back test expects triggerType 1
    // to be exitTrigger and cappingType 0 to be the show kind.
    return json::parse(R"({
        "engagement": {
            "id": "eng-1", "operationId": "op-9",
            "triggers": [{"enabled": true, "value": 30, "triggerType": 1,
                          "capping": {"enabled": false, "threshold": 3}}],
            "engagementCappings": [{"cappingType": 0, "capping": {"enabled": true, "threshold": 5}}]
        },
        "variant": {"name": "B", "isControl": false, "isEngagementVisible": true},
        "operation": {"id": "op-9", "name": "Spring"}
    })");
}

// Both helpers hand raw bytes to the decoder. decode serialises a json value, while decodeText
// passes text as written, which the number-text cases need because a json value would rewrite a
// literal such as 2.0.
Outcome decode(const json& body) { return VelkoraConnectResponseDecoder::parse(bytesOf(body)); }
Outcome decodeText(std::string_view body) { return VelkoraConnectResponseDecoder::parse(bytes(body)); }

// A failure must carry the generic parseFailure error and a diagnostic. The diagnostic is matched
// only as a substring, so a short name such as id is also found inside operationId or a longer
// path.
void expectParseFailure(const Outcome& outcome, const std::string& diagnosticNames) {
    ASSERT_TRUE(outcome.result.isFailure());
    EXPECT_EQ(asVelkoraErrors(*outcome.result.error()), VelkoraErrors::parseFailure());
    ASSERT_TRUE(outcome.diagnostic.has_value());
    EXPECT_NE(outcome.diagnostic->find(diagnosticNames), std::string::npos) << *outcome.diagnostic;
}

// One row of the spoiling table. pointer is a JSON pointer into a single reply element, kind picks
// the generic refused values, and required adds missing and null as spoilers. alsoRefused holds
// member-specific bad values, and isEmpty reads the decoded reply to show an optional member was
// left out.
struct Member {
    std::string pointer;  // inside one element
    Kind kind;
    bool required;
    std::vector<json> alsoRefused = {};
    std::function<bool(const VelkoraConnectResponse&)> isEmpty = {};  // optional members
};

// Members nested in an optional object are marked required because each row is applied to an
// otherwise full element, so the parent is always present. triggerType also refuses 4, -1 and the
// text "1", though 0 to 3 are accepted. Both arrays refuse elements that are not objects, such as
// [5], [null] or ["x"]. A cappings entry requires its capping object, unlike a trigger's optional
// capping.
std::vector<Member> members() {
    return {
        {"/engagement", Kind::object, false, {}, [](auto& r) { return !r.engagement(); }},
        {"/engagement/id", Kind::text, true},
        {"/engagement/operationId", Kind::text, true},
        {"/engagement/triggers", Kind::array, false, {json::array({5}), json::array({nullptr})},
         [](auto& r) { return !r.engagement()->triggers(); }},
        {"/engagement/triggers/0/enabled", Kind::boolean, true},
        {"/engagement/triggers/0/value", Kind::int64, true},
        {"/engagement/triggers/0/triggerType", Kind::int64, true, {4, -1, "1"}},
        {"/engagement/triggers/0/capping", Kind::object, false, {},
         [](auto& r) { return !r.engagement()->triggers()->at(0).capping(); }},
        {"/engagement/triggers/0/capping/enabled", Kind::boolean, true},
        {"/engagement/triggers/0/capping/threshold", Kind::int64, true},
        {"/engagement/engagementCappings", Kind::array, false, {json::array({"x"})},
         [](auto& r) { return !r.engagement()->engagementCappings(); }},
        {"/engagement/engagementCappings/0/cappingType", Kind::int64, true},
        {"/engagement/engagementCappings/0/capping", Kind::object, true},
        {"/engagement/engagementCappings/0/capping/enabled", Kind::boolean, true},
        {"/engagement/engagementCappings/0/capping/threshold", Kind::int64, true},
        {"/variant", Kind::object, false, {}, [](auto& r) { return !r.variant(); }},
        {"/variant/name", Kind::text, true},
        {"/variant/isControl", Kind::boolean, true},
        {"/variant/isEngagementVisible", Kind::boolean, true},
        {"/operation", Kind::object, false, {}, [](auto& r) { return !r.operation(); }},
        {"/operation/id", Kind::text, true},
        {"/operation/name", Kind::text, true},
    };
}

// Every way to spoil one member: refused values, and for a required member its absence and null.
std::vector<std::pair<std::string, std::optional<json>>> spoilers(const Member& member) {
    // A pair with no value means remove the member, which mutated carries out by erasing the key
    // from its parent.
    std::vector<std::pair<std::string, std::optional<json>>> list;
    for (auto& [label, value] : refusedValues(member.kind)) list.emplace_back(label, value);
    // Member-specific values are labelled by their own dump, e.g. [5] for the one-number array.
    for (auto& value : member.alsoRefused) list.emplace_back(value.dump(), value);
    if (member.required) {
        list.emplace_back("missing", std::nullopt);
        list.emplace_back("null", json(nullptr));
    }
    return list;
}

}  // namespace

// Reads back each member of fullElement. cappingType is kept as a plain integer, so it is compared
// with the integer value of the show kind rather than with an enum value.
TEST(ConnectReplyDecoding, AFullElementReadsBackEveryMember) {
    auto outcome = decode(json::array({fullElement()}));
    ASSERT_TRUE(outcome.result.isSuccess()) << outcome.diagnostic.value_or("");
    // A successful decode leaves no diagnostic at all, not an empty one.
    EXPECT_FALSE(outcome.diagnostic);
    const VelkoraConnectResponse& reply = *outcome.result.value();

    ASSERT_TRUE(reply.engagement());
    EXPECT_EQ(reply.engagement()->id(), "eng-1");
    EXPECT_EQ(reply.engagement()->operationId(), "op-9");
    ASSERT_TRUE(reply.engagement()->triggers());
    ASSERT_EQ(reply.engagement()->triggers()->size(), 1u);
    const auto& trigger = reply.engagement()->triggers()->front();
    EXPECT_TRUE(trigger.enabled());
    EXPECT_EQ(trigger.value(), 30);
    EXPECT_EQ(trigger.triggerType(), TriggerType::exitTrigger);
    ASSERT_TRUE(trigger.capping());
    EXPECT_FALSE(trigger.capping()->enabled());
    EXPECT_EQ(trigger.capping()->threshold(), 3);
    ASSERT_TRUE(reply.engagement()->engagementCappings());
    ASSERT_EQ(reply.engagement()->engagementCappings()->size(), 1u);
    const auto& capping = reply.engagement()->engagementCappings()->front();
    EXPECT_EQ(capping.cappingType(), static_cast<std::int64_t>(VelkoraEngagementCapping::CappingType::show));
    EXPECT_TRUE(capping.capping().enabled());
    EXPECT_EQ(capping.capping().threshold(), 5);

    ASSERT_TRUE(reply.variant());
    EXPECT_EQ(reply.variant()->name(), "B");
    EXPECT_FALSE(reply.variant()->isControl());
    EXPECT_TRUE(reply.variant()->isEngagementVisible());
    ASSERT_TRUE(reply.operation());
    EXPECT_EQ(reply.operation()->id(), "op-9");
    EXPECT_EQ(reply.operation()->name(), "Spring");
}

// Each spoiler is applied to an element wrapped in a one-element array, and the diagnostic must
// contain the member's last key. For example, /engagement/triggers/0/value must be named as value.
TEST(ConnectReplyDecoding, EverySpoiledMemberFailsTheReplyAndIsNamed) {
    for (const auto& member : members()) {
        for (const auto& [label, value] : spoilers(member)) {
            SCOPED_TRACE(member.pointer + " <- " + label);
            expectParseFailure(decode(json::array({mutated(fullElement(), member.pointer, value)})),
                               lastKey(member.pointer));
        }
    }
}

// The same spoiled element placed second, behind a valid first one, must still fail with [1] in
// the diagnostic. Elements after the first are validated even though only the first becomes the
// reply.
TEST(ConnectReplyDecoding, ASpoiledSecondElementFailsTheWholeReply) {
    for (const auto& member : members()) {
        for (const auto& [label, value] : spoilers(member)) {
            SCOPED_TRACE(member.pointer + " <- " + label);
            expectParseFailure(decode(json::array({fullElement(), mutated(fullElement(), member.pointer, value)})),
                               "[1]");
        }
    }
    // Second elements that are not objects at all, including an empty array, also fail and are
    // named by index 1.
    for (const json& element : {json(5), json(nullptr), json("x"), json::array()}) {
        SCOPED_TRACE(element.dump());
        expectParseFailure(decode(json::array({fullElement(), element})), "[1]");
    }
}

// Only optional rows are tried. Both removing the member and setting it to null must decode
// successfully, and the row's isEmpty must then see no value; for example, a null /variant leaves
// variant() empty.
TEST(ConnectReplyDecoding, OptionalMemberMissingOrNullIsEmpty) {
    for (const auto& member : members()) {
        if (member.required) continue;
        for (const std::optional<json>& value : {std::optional<json>(), std::optional<json>(nullptr)}) {
            SCOPED_TRACE(member.pointer + (value ? " null" : " missing"));
            auto outcome = decode(json::array({mutated(fullElement(), member.pointer, value)}));
            ASSERT_TRUE(outcome.result.isSuccess()) << outcome.diagnostic.value_or("");
            EXPECT_TRUE(member.isEmpty(*outcome.result.value()));
        }
    }
}

// Accepted integers cover the full int64 range for a trigger value, triggerType 0 to 3, and
// capping kinds outside any known kind, which are kept as sent.
TEST(ConnectReplyDecoding, NumbersWithinTheirRange) {
    struct Case {
        std::string pointer;
        json value;
        std::function<std::int64_t(const VelkoraConnectResponse&)> read;
        std::int64_t expected;
    };
    auto triggerValue = [](const VelkoraConnectResponse& r) { return r.engagement()->triggers()->at(0).value(); };
    auto triggerType = [](const VelkoraConnectResponse& r) {
        return static_cast<std::int64_t>(r.engagement()->triggers()->at(0).triggerType());
    };
    auto cappingType = [](const VelkoraConnectResponse& r) {
        return r.engagement()->engagementCappings()->at(0).cappingType();
    };
    // The int64 limits are parsed from text so the json value holds them as exact integers rather
    // than doubles. 2147483648 shows the trigger value is wider than 32 bits, and 2.0 shows a
    // floating json value with no fraction is accepted.
    const std::vector<Case> cases = {
        {"/engagement/triggers/0/value", json::parse("9223372036854775807"), triggerValue, INT64_MAX},
        {"/engagement/triggers/0/value", json::parse("-9223372036854775808"), triggerValue, INT64_MIN},
        {"/engagement/triggers/0/value", 2147483648LL, triggerValue, 2147483648LL},
        {"/engagement/triggers/0/value", 2.0, triggerValue, 2},  // a zero fraction is a whole number
        {"/engagement/triggers/0/triggerType", 0, triggerType, 0},
        {"/engagement/triggers/0/triggerType", 2, triggerType, 2},
        {"/engagement/triggers/0/triggerType", 3, triggerType, 3},
        // Capping kinds are kept as sent, known or not.
        {"/engagement/engagementCappings/0/cappingType", 7, cappingType, 7},
        {"/engagement/engagementCappings/0/cappingType", -1, cappingType, -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pointer + " = " + c.value.dump());
        auto outcome = decode(json::array({mutated(fullElement(), c.pointer, c.value)}));
        ASSERT_TRUE(outcome.result.isSuccess()) << outcome.diagnostic.value_or("");
        EXPECT_EQ(c.read(*outcome.result.value()), c.expected);
    }
    // Ties the highest accepted triggerType, 3, to the buttonPlay kind.
    EXPECT_EQ(static_cast<std::int64_t>(TriggerType::buttonPlay), 3);

    // Judged as written: a fraction or exponent counts when its text is whole, within the
    // member's width.
    struct Written {
        std::string pointer;
        const char* literal;
        std::optional<std::int64_t> expected;  // none: refused
    };
    // 9007199254740993 is 2^53+1, which a double cannot hold, so accepting it in .0 and e0 forms
    // shows the digits themselves are converted. 7.75e1 is 77.5 and refused, and 9.3e18 is past
    // INT64_MAX of about 9.22e18. 2.0000000000000001 would round to the double 2 but is still
    // refused. For triggerType, 0.3e1 gives 3 and -0.0 gives 0, while 1e18 is out of its range.
    const std::vector<Written> written = {
        {"/engagement/triggers/0/value", "9007199254740993.0", 9007199254740993LL},
        {"/engagement/triggers/0/value", "9007199254740993e0", 9007199254740993LL},
        {"/engagement/triggers/0/value", "-9007199254740993.0", -9007199254740993LL},
        {"/engagement/triggers/0/value", "-9007199254740993e0", -9007199254740993LL},
        {"/engagement/triggers/0/value", "1e18", 1000000000000000000LL},
        {"/engagement/triggers/0/value", "-9.2e18", -9200000000000000000LL},
        {"/engagement/triggers/0/value", "7.75e1", std::nullopt},
        {"/engagement/triggers/0/value", "9.3e18", std::nullopt},
        {"/engagement/triggers/0/value", "2.0000000000000001", std::nullopt},
        {"/engagement/triggers/0/value", "-2.0000000000000001e0", std::nullopt},
        {"/engagement/triggers/0/value", "9007199254740992.0", 9007199254740992LL},
        {"/engagement/triggers/0/value", "-9.007199254740992E15", -9007199254740992LL},
        {"/engagement/triggers/0/value", "2e0", 2},
        {"/engagement/triggers/0/triggerType", "3.0000000000000001", std::nullopt},
        {"/engagement/triggers/0/triggerType", "0.3e1", 3},
        {"/engagement/triggers/0/triggerType", "1e18", std::nullopt},
        {"/engagement/triggers/0/triggerType", "-0.0", 0},
    };
    for (const auto& w : written) {
        // withNumberText returns one element's text, so the brackets make it the one-element array
        // the decoder requires.
        const std::string body = "[" + withNumberText(fullElement(), w.pointer, w.literal) + "]";
        SCOPED_TRACE(w.pointer + " = " + w.literal);
        const auto outcome = decodeText(body);
        // Refused literals need only a failure; their diagnostic is not checked here.
        if (!w.expected) {
            EXPECT_TRUE(outcome.result.isFailure());
            continue;
        }
        ASSERT_TRUE(outcome.result.isSuccess()) << outcome.diagnostic.value_or("");
        const auto& trigger = outcome.result.value()->engagement()->triggers()->at(0);
        // One table serves two members: rows whose pointer ends in value read the trigger value,
        // and the rest read triggerType cast to its integer.
        EXPECT_EQ(w.pointer.ends_with("value") ? trigger.value() : static_cast<std::int64_t>(trigger.triggerType()),
                  *w.expected);
    }
}

// Unlike every other failure in these tests, an empty array gives parseFailure with no diagnostic.
// A single object, even a valid element, is refused with a diagnostic mentioning array.
TEST(ConnectReplyDecoding, BodyShapes) {
    // An empty array has no reply to use; nothing is described for the log.
    auto empty = decodeText("[]");
    ASSERT_TRUE(empty.result.isFailure());
    EXPECT_EQ(asVelkoraErrors(*empty.result.error()), VelkoraErrors::parseFailure());
    EXPECT_FALSE(empty.diagnostic);

    expectParseFailure(decode(fullElement()), "array");     // an object, not an array
    expectParseFailure(decodeText(""), "not valid JSON");       // zero bytes
    expectParseFailure(decodeText("[{}"), "not valid JSON");    // cut short
    // A first element that is a number or null is named by its index, just as a bad second element
    // is named [1].
    expectParseFailure(decodeText("[5]"), "[0]");
    expectParseFailure(decodeText("[null]"), "[0]");
    // Keys are exact: a flag spelled in other letter case is a missing flag.
    expectParseFailure(decodeText(R"([{"variant": {"name": "A", "iscontrol": true, "isEngagementVisible": true}}])"),
                       "isControl");
    // An engagement without its identifiers is not an engagement.
    expectParseFailure(decodeText(R"([{"engagement": {}}])"), "id");
}

// Every top-level part of an element is optional, so an empty object decodes with engagement,
// variant and operation all empty.
TEST(ConnectReplyDecoding, AnEmptyElementHasNoParts) {
    auto outcome = decodeText("[{}]");
    ASSERT_TRUE(outcome.result.isSuccess());
    EXPECT_FALSE(outcome.result.value()->engagement());
    EXPECT_FALSE(outcome.result.value()->variant());
    EXPECT_FALSE(outcome.result.value()->operation());
}

// The valid second element with id eng-2 is checked but discarded, so the id read back is the
// first element's eng-1.
TEST(ConnectReplyDecoding, TheFirstOfSeveralElementsIsTheReply) {
    json second = fullElement();
    second["engagement"]["id"] = "eng-2";
    auto outcome = decode(json::array({fullElement(), second}));
    ASSERT_TRUE(outcome.result.isSuccess());
    EXPECT_EQ(outcome.result.value()->engagement()->id(), "eng-1");
}

// Unknown keys at any depth, even with a null value, are skipped. An empty triggers array stays a
// present, empty list rather than becoming absent.
TEST(ConnectReplyDecoding, UnknownKeysAreIgnoredAndEmptyListsKept) {
    json element = fullElement();
    element["extra"] = {{"any", "thing"}};
    element["variant"]["colour"] = 5;
    element["engagement"]["triggers"] = json::array();
    element["engagement"]["engagementCappings"][0]["capping"]["note"] = nullptr;
    auto outcome = decode(json::array({element}));
    ASSERT_TRUE(outcome.result.isSuccess()) << outcome.diagnostic.value_or("");
    ASSERT_TRUE(outcome.result.value()->engagement()->triggers());
    EXPECT_TRUE(outcome.result.value()->engagement()->triggers()->empty());
    EXPECT_EQ(outcome.result.value()->variant()->name(), "B");
}

// The body is 200000 brackets deep, far past the 256-level limit named in the diagnostic. The test
// passes only if decoding returns a parse failure rather than running out of stack.
TEST(ConnectReplyDecoding, DeeplyNestedBodyFailsWithoutExhaustingTheStack) {
    const std::size_t depth = 200000;
    std::string body(depth, '[');
    body += std::string(depth, ']');
    expectParseFailure(decodeText(body), "nested deeper than 256 levels");  // refused before any tree is built
}
