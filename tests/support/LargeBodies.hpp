#pragma once

#include <cstddef>
#include <string>

namespace velkora::testing {

/// The members of a valid incentive reply, without the braces around them.
inline constexpr const char* kIncentiveReplyMembers =
    R"("currentTier": {"isFirstTier": true, "isLastTier": false, "index": 2, "threshold": 50,)"
    R"( "previousThreshold": 0, "maxValue": 10, "minValue": 1, "id": "tier-2",)"
    R"( "discountResult": {"value": 15, "type": 1}}, "expirationDate": 1700000000000, "incentiveId": 42)";

/// `open`, then `unit` repeated, then `close`, padded with white space before `close` to exactly
/// `size` bytes.
inline std::string exactly(std::size_t size, const std::string& open, const std::string& unit, const std::string& close) {
    std::string body = open;
    body.reserve(size);
    while (!unit.empty() && body.size() + unit.size() + close.size() <= size) body += unit;
    body.append(size - body.size() - close.size(), ' ');
    return body + close;
}

}  // namespace velkora::testing
