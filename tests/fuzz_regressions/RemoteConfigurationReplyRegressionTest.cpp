// Bodies the remote configuration fuzz target found decoded wrongly. The JSON parser reads a
// number written with a fraction, an exponent or beyond the 64-bit range as a double, and a
// double past 2^53 no longer tells neighbouring whole numbers apart: the decoder must refuse
// such a number or give exactly the number written, never a neighbour.

#include "network/VelkoraRemoteConfigurationResponse.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

using velkora::VelkoraRemoteConfigurationResponse;

TEST(RemoteConfigurationReplyFuzzRegression, PercentIsNeverANeighbourOfTheWrittenNumber) {
    struct Row {
        const char* percent;
        // The written number when it is a whole number in the 64-bit range; such a number may
        // still be refused when it is written as a float past 2^53.
        std::optional<std::int64_t> written;
    };
    const Row rows[] = {
        {"-9223372036854775809", std::nullopt},    // below the range; the double is exactly -2^63
        {"-9223372036854775808.5", std::nullopt},  // not whole; the double is exactly -2^63
        {"-9.2233720368547758e18", -9223372036854775800},  // the double is exactly -2^63
        {"9007199254740995.0", 9007199254740995},  // the double is 9007199254740996
        {"-9007199254740995.0", -9007199254740995},
        {"1152921504606846977e0", 1152921504606846977},  // 2^60 + 1; the double is 2^60
    };
    for (const auto& row : rows) {
        const std::string body = std::string(R"({"trackSessionPercent":)") + row.percent + "}";
        SCOPED_TRACE(body);
        std::string failure;
        const auto reply = VelkoraRemoteConfigurationResponse::decode(
            std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(body.data()), body.size()), &failure);
        if (!reply) {
            EXPECT_FALSE(failure.empty());
            continue;
        }
        if (!row.written) {
            ADD_FAILURE() << "decoded as " << reply->trackSessionPercent() << " instead of being refused";
            continue;
        }
        EXPECT_EQ(reply->trackSessionPercent(), *row.written);
    }
}
