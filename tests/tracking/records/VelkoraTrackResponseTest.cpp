/*
 * Tests that the track response maps only raw values 0 and 1 to statuses and defaults to the first
 * one. They also check that parsing accepts any well-formed JSON value while ignoring its
 * contents, and fails only on malformed or trailing text.
 */
#include <velkora/VelkoraTrackResponse.hpp>

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace velkora;

TEST(TrackResponse, StatusFromRawValue) {
    EXPECT_EQ(VelkoraTrackResponse().status(), VelkoraTrackingResponseStatus::trackStatus0);
    EXPECT_EQ(VelkoraTrackResponse::statusWithRawValue(0), VelkoraTrackingResponseStatus::trackStatus0);
    EXPECT_EQ(VelkoraTrackResponse::statusWithRawValue(1), VelkoraTrackingResponseStatus::trackStatus1);
    // Values just below and above the valid range, plus a large one, all give no status.
    for (const std::int64_t raw : {2, -1, 397265}) {
        EXPECT_FALSE(VelkoraTrackResponse::statusWithRawValue(raw).has_value()) << raw;
    }
    EXPECT_EQ(static_cast<std::int64_t>(VelkoraTrackingResponseStatus::trackStatus1), 1);
}

TEST(TrackResponse, AnyJSONGivesStatusZero) {
    // The service's answer is acknowledged, not read: even a "status" of 1 does not count.
    const std::vector<std::string> accepted = {"{}", R"({"status": 1})", R"({"status": "1"})", "[]", "null", "3"};
    for (const auto& text : accepted) {
        SCOPED_TRACE(text);
        const auto reply = VelkoraTrackResponse::fromJSON(text);
        ASSERT_TRUE(reply.has_value());
        EXPECT_EQ(reply->status(), VelkoraTrackingResponseStatus::trackStatus0);
    }
    // Empty input, non-JSON, truncated JSON and two concatenated documents each give no response.
    for (const std::string text : {"", "not json", "{\"status\": ", "{} {}"}) {
        EXPECT_FALSE(VelkoraTrackResponse::fromJSON(text).has_value()) << text;
    }
}
