/*
 * Checks the remote-configuration request and response records without any network. The request
 * encodes into a JSON object holding the account id and a fixed operating-system field. The
 * response decodes from raw bytes into six optional hosts and a 64-bit percentage, and reports
 * failure through an optional string for wrongly typed fields or input that is not an object. A
 * table pins down which number spellings count as a whole value in the 64-bit range. The
 * keychain-key enum maps both ways to raw strings, and unknown strings give no key.
 */
#include "network/VelkoraRemoteConfigurationRequest.hpp"
#include "network/VelkoraRemoteConfigurationResponse.hpp"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

using namespace velkora;
using Response = VelkoraRemoteConfigurationResponse;
using Keys = Response::KeychainKeys;

namespace {

// Wraps decode for tests that do not need the failure text. The span views the string's bytes in
// place, and the string outlives the call.
std::optional<Response> decode(const std::string& text) {
    return Response::decode(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

}  // namespace

TEST(RemoteConfigurationRequest, EncodesAccountAndOperatingSystem) {
    // The empty account id is encoded as is, not rejected.
    for (const char* account : {"acc-1", ""}) {
        nlohmann::json encoded;
        VelkoraRemoteConfigurationRequest(account).encode(encoded);
        EXPECT_EQ(encoded, (nlohmann::json{{"accountId", account}, {"os", "iOS"}}));
        // With the default nlohmann::json object type, keys are kept sorted, so accountId comes
        // first here whatever the insertion order.
        EXPECT_EQ(encoded.begin().key(), "accountId");
    }
}

// The unknown member, even with nested content, is ignored rather than failing the decode.
TEST(RemoteConfigurationResponse, DecodesTheSixHostsAndThePercentage) {
    auto reply = decode(R"({"baseUrl":"a.test","baseUrlPreprod":"b.test","baseTrackUrl":"c.test",
        "baseTrackUrlPreprod":"d.test","baseCollectUrl":"e.test","baseCollectUrlPreprod":"f.test",
        "trackSessionPercent":37,"somethingNew":{"x":[1]}})");
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->baseUrl(), "a.test");
    EXPECT_EQ(reply->basePreprodUrl(), "b.test");
    EXPECT_EQ(reply->baseTrackUrl(), "c.test");
    EXPECT_EQ(reply->basePreprodTrackUrl(), "d.test");
    EXPECT_EQ(reply->baseCollectUrl(), "e.test");
    EXPECT_EQ(reply->basePreprodCollectUrl(), "f.test");
    EXPECT_EQ(reply->trackSessionPercent(), 37);
}

// Each row gives a body, whether it must decode, and the percentage expected. An absent or null
// percentage reads as 0, and out-of-band values such as 150 or -5 are kept as they are.
TEST(RemoteConfigurationResponse, DecodingTable) {
    struct Row {
        const char* json;
        bool decodes;
        std::int64_t percent;
    };
    const Row rows[] = {
        {"{}", true, 0},
        {R"({"trackSessionPercent":null})", true, 0},
        {R"({"trackSessionPercent":150})", true, 150},
        {R"({"trackSessionPercent":-5})", true, -5},
        {R"({"trackSessionPercent":12.0})", true, 12},
        {R"({"trackSessionPercent":9223372036854775807})", true, INT64_MAX},
        {R"({"trackSessionPercent":-9223372036854775808})", true, INT64_MIN},
        {R"({"trackSessionPercent":9223372036854775808})", false, 0},
        {R"({"trackSessionPercent":1e30})", false, 0},
        {R"({"trackSessionPercent":12.5})", false, 0},
        // Judged as written: a fraction or exponent counts when whole, within the 64-bit range.
        {R"({"trackSessionPercent":1.2e1})", true, 12},
        {R"({"trackSessionPercent":-120E-1})", true, -12},
        {R"({"trackSessionPercent":9007199254740992.0})", true, 9007199254740992LL},
        {R"({"trackSessionPercent":9007199254740993.0})", true, 9007199254740993LL},
        {R"({"trackSessionPercent":9007199254740993e0})", true, 9007199254740993LL},
        {R"({"trackSessionPercent":-9007199254740993.0})", true, -9007199254740993LL},
        {R"({"trackSessionPercent":-9007199254740993e0})", true, -9007199254740993LL},
        {R"({"trackSessionPercent":1e18})", true, 1000000000000000000LL},
        {R"({"trackSessionPercent":-9.2e18})", true, -9200000000000000000LL},
        {R"({"trackSessionPercent":9.3e18})", false, 0},
        {R"({"trackSessionPercent":7.75e1})", false, 0},
        {R"({"trackSessionPercent":12.000000000000001})", false, 0},
        {R"({"trackSessionPercent":-12.000000000000001e0})", false, 0},
        {R"({"trackSessionPercent":"12"})", false, 0},
        {R"({"trackSessionPercent":true})", false, 0},
        {R"({"baseUrl":7})", false, 0},
        {R"({"baseUrl":false})", false, 0},
        {R"({"baseUrl":["a.test"]})", false, 0},
        {R"({"baseUrl":null,"baseTrackUrl":"t.test"})", true, 0},
        {"[]", false, 0},
        {R"("a.test")", false, 0},
        {"", false, 0},
        {"<html><body>Bad gateway</body></html>", false, 0},
        {R"({"baseUrl":"a.test")", false, 0},
    };
    // Several rows use 9007199254740993, which a double cannot hold exactly, so decoding it
    // exactly shows the number is judged from its text. 9223372036854775808 and 9.3e18 lie just
    // above the 64-bit maximum and fail, while -9.2e18 fits.
    for (const auto& row : rows) {
        SCOPED_TRACE(row.json);
        std::string failure;
        const std::string text = row.json;
        // Passing the failure string asks decode to describe why it failed. Every rejected row
        // must leave a non-empty message.
        auto reply = Response::decode(
            std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()), &failure);
        ASSERT_EQ(reply.has_value(), row.decodes);
        if (row.decodes) {
            EXPECT_EQ(reply->trackSessionPercent(), row.percent);
        } else {
            EXPECT_FALSE(failure.empty());
        }
    }
}

// The accessor-style spellings are unknown keys on the wire and are ignored, so this reply equals
// the one decoded from an empty object.
TEST(RemoteConfigurationResponse, PreproductionHostsAreReadOnlyUnderTheirWireKeys) {
    auto reply = decode(R"({"basePreprodUrl":"a.test","basePreprodTrackUrl":"b.test","basePreprodCollectUrl":"c.test"})");
    ASSERT_TRUE(reply);
    EXPECT_FALSE(reply->basePreprodUrl());
    EXPECT_FALSE(reply->basePreprodTrackUrl());
    EXPECT_FALSE(reply->basePreprodCollectUrl());
    auto empty = decode("{}");
    ASSERT_TRUE(empty);
    EXPECT_EQ(*reply, *empty);
}

TEST(RemoteConfigurationResponse, KeychainKeys) {
    // Each key has its own raw string, and rawValue and keychainKey must be inverses on all six.
    const std::pair<Keys, const char*> keys[] = {
        {Keys::baseUrl, "com.quendix.baseUrl"},
        {Keys::basePreprodUrl, "com.quendix.baseUrlPreprod"},
        {Keys::baseTrackUrl, "com.quendix.baseTrackUrl"},
        {Keys::basePreprodTrackUrl, "com.quendix.baseTrackUrlPreprod"},
        {Keys::baseCollectUrl, "com.quendix.baseCollectUrl"},
        {Keys::basePreprodCollectUrl, "com.quendix.baseCollectUrlPreprod"},
    };
    for (const auto& [key, raw] : keys) {
        EXPECT_STREQ(Response::rawValue(key), raw);
        EXPECT_EQ(Response::keychainKey(raw), key);
    }
    // Only the full prefixed strings map back. A bare wire key or the empty string gives no key.
    EXPECT_EQ(Response::keychainKey("baseTrackUrl"), std::nullopt);
    EXPECT_EQ(Response::keychainKey(""), std::nullopt);
}
