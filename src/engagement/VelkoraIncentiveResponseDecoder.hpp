#pragma once

#include "engagement/VelkoraParseOutcome.hpp"

#include <velkora/VelkoraIncentiveResponse.hpp>
#include <velkora/VelkoraIncentiveResult.hpp>
#include <velkora/VelkoraTier.hpp>

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace velkora {

/// Decodes incentive reply bodies, and is the only maker of the reply's records.
class VelkoraIncentiveResponseDecoder {
public:
    using Response = std::shared_ptr<const VelkoraIncentiveResponse>;

    /// The incentive parse step. The body must be one JSON object in the reply's format:
    /// required members present, not null and of their kind (integers whole and within their
    /// width), optional ones absent, null or valid, eligible products valid by the product's
    /// own rules, other keys ignored. Success carries the reply (never null); anything else is
    /// `parseFailure` with the decoding error's description as diagnostic. Never throws.
    static VelkoraParseOutcome<Response> parse(std::span<const std::uint8_t> body);

    // Behind the public fromJSON of the three records: the same rules, from text.
    static Response responseFromJSON(std::string_view jsonText) noexcept;
    static std::optional<VelkoraTier> tierFromJSON(std::string_view jsonText) noexcept;
    static std::optional<VelkoraIncentiveResult> resultFromJSON(std::string_view jsonText) noexcept;

private:
    // Each raises StrictJSONError at the first bad member, read in declaration order.
    static Response response(const nlohmann::json& value, const std::string& path);
    static VelkoraTier tier(const nlohmann::json& value, const std::string& path);
    static VelkoraIncentiveResult result(const nlohmann::json& value, const std::string& path);
};

}  // namespace velkora
