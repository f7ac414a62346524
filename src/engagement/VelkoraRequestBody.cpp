#include "engagement/VelkoraRequestBody.hpp"

#include <nlohmann/json.hpp>

#include <exception>

namespace velkora {

std::optional<nlohmann::json> requestBodyDictionary(const nlohmann::json& encoded) {
    try {
        // dump() refuses invalid UTF-8; a non-finite number never gets here (the records
        // refuse it first), as JSON has no spelling for it.
        auto dictionary = nlohmann::json::parse(encoded.dump());
        if (!dictionary.is_object()) return std::nullopt;
        return dictionary;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

}  // namespace velkora
