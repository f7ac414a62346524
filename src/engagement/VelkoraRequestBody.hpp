#pragma once

#include <nlohmann/json_fwd.hpp>

#include <optional>

namespace velkora {

/// An encoded request record as the dictionary that is sent: the JSON is written out and read
/// back, so the body holds exactly what the wire can carry. None when the text cannot be
/// written (a text that is not UTF-8) or does not read back as an object.
std::optional<nlohmann::json> requestBodyDictionary(const nlohmann::json& encoded);

}  // namespace velkora
