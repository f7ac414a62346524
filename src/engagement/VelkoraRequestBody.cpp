#include "engagement/VelkoraRequestBody.hpp"

#include <exception>

namespace velkora {

std::optional<VelkoraRequestBody> requestBody(nlohmann::json encoded) {
    if (!encoded.is_object()) return std::nullopt;
    try {
        // dump() refuses invalid UTF-8; a non-finite number never gets here (the records
        // refuse it first), as JSON has no spelling for it.
        auto text = encoded.dump();
        return VelkoraRequestBody{std::move(encoded), std::move(text)};
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

}  // namespace velkora
