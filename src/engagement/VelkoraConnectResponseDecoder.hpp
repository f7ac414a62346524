#pragma once

#include "engagement/VelkoraConnectResponse.hpp"
#include "engagement/VelkoraParseOutcome.hpp"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <span>
#include <string>

namespace velkora {

/// Decodes connect reply bodies.
class VelkoraConnectResponseDecoder {
public:
    /// The connect parse step. The body must be a JSON array whose every element is a valid
    /// reply element (a bad later element fails the whole body, though only the first is
    /// used); success carries the first element. Anything else is `parseFailure`, with the
    /// decoding error's description as diagnostic; an empty array is `parseFailure` with no
    /// diagnostic. Never throws.
    static VelkoraParseOutcome<VelkoraConnectResponse> parse(std::span<const std::uint8_t> body);

private:
    // One element and its parts; each raises StrictJSONError at the first bad member.
    static VelkoraConnectResponse response(const nlohmann::json& value, const std::string& path);
    static VelkoraEngagement engagement(const nlohmann::json& value, const std::string& path);
    static VelkoraVariant variant(const nlohmann::json& value, const std::string& path);
    static VelkoraOperation operation(const nlohmann::json& value, const std::string& path);
    static VelkoraTrigger trigger(const nlohmann::json& value, const std::string& path);
    static VelkoraEngagementCapping engagementCapping(const nlohmann::json& value, const std::string& path);
    static VelkoraCapping capping(const nlohmann::json& value, const std::string& path);
};

}  // namespace velkora
