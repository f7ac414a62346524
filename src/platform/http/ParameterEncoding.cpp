/*
 * Encodes JSON parameters into a request body: rejects discarded values and non-finite floats,
 * serializes compactly, and sets a JSON content type when the request has none.
 */
#include "platform/http/ParameterEncoding.hpp"

#include <nlohmann/json.hpp>

#include <cmath>

namespace velkora::platform {

namespace {

bool allNumbersFinite(const nlohmann::json& value) {
    // Only floats can be NaN or infinite; objects and arrays are walked recursively, so {"a": [1,
    // NaN]} fails, while integers, strings and null pass.
    switch (value.type()) {
        case nlohmann::json::value_t::number_float:
            return std::isfinite(value.get<double>());
        case nlohmann::json::value_t::object:
        case nlohmann::json::value_t::array:
            for (const auto& element : value) {
                if (!allNumbersFinite(element)) return false;
            }
            return true;
        default:
            return true;
    }
}

}  // namespace

const std::shared_ptr<const JSONEncoding>& JSONEncoding::shared() {
    // Allocated once and never freed; every caller shares this one instance.
    static const auto* encoding = new std::shared_ptr<const JSONEncoding>(std::make_shared<JSONEncoding>());
    return *encoding;
}

std::optional<Error> JSONEncoding::encode(URLRequest& request, const nlohmann::json* parameters) const {
    if (parameters == nullptr) return std::nullopt;
    if (parameters->is_discarded())
        return Error(HTTPClientError(HTTPClientError::parameterEncodingFailed, "the parameters are not a JSON value"));
    // JSON has no spelling for these; writing them as null would change the data silently.
    if (!allNumbersFinite(*parameters))
        return Error(HTTPClientError(HTTPClientError::parameterEncodingFailed, "a number is not finite"));
    std::string text;
    try {
        // dump throws on strings that are not valid UTF-8, and that becomes a
        // parameterEncodingFailed error.
        text = parameters->dump();
    } catch (const std::bad_alloc&) {
        throw;  // no memory is no fault of the parameters
    } catch (const std::exception& e) {
        return Error(HTTPClientError(HTTPClientError::parameterEncodingFailed, e.what()));
    }
    request.httpBody = Data(text.begin(), text.end());
    // A Content-Type the caller already set is kept; the body is replaced in either case.
    if (!request.headers.contains("Content-Type")) request.headers.set("Content-Type", "application/json");
    return std::nullopt;
}

}  // namespace velkora::platform
