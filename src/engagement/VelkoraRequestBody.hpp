#pragma once

// Included only where request bodies are written, which all need the full JSON type anyway.
#include <nlohmann/json.hpp>

#include <optional>
#include <string>

namespace velkora {

/// A request body as it is sent: the JSON object and its compact text, written once so that
/// the text can go on the wire as it is.
struct VelkoraRequestBody {
    nlohmann::json dictionary;
    std::string text;
};

/// Writes an encoded request record out once. None when it is not an object or its text
/// cannot be written (a text that is not UTF-8).
std::optional<VelkoraRequestBody> requestBody(nlohmann::json encoded);

}  // namespace velkora
