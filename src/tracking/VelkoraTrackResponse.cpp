/*
 * Accepts any well-formed JSON reply text as an empty track response; malformed text, or a throw
 * while checking it, gives none.
 */
#include <velkora/VelkoraTrackResponse.hpp>

#include <nlohmann/json.hpp>

namespace velkora {

std::optional<VelkoraTrackResponse> VelkoraTrackResponse::fromJSON(std::string_view text) noexcept {
    try {
        if (!nlohmann::json::accept(text)) return std::nullopt;
    } catch (...) {
        return std::nullopt;
    }
    return VelkoraTrackResponse();
}

}  // namespace velkora
