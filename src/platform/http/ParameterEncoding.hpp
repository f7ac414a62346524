#pragma once

#include "platform/Error.hpp"
#include "platform/http/HTTPClientError.hpp"
#include "platform/http/URLRequest.hpp"

#include <nlohmann/json_fwd.hpp>

#include <memory>
#include <optional>
#include <string>

namespace velkora::platform {

/// Puts request parameters into a request (its body, its URL, ...).
class ParameterEncoding {
public:
    virtual ~ParameterEncoding() = default;
    /// Encodes `parameters` into `request`; null parameters leave the request as it is.
    /// Returns the error when the parameters cannot be encoded.
    virtual std::optional<Error> encode(URLRequest& request, const nlohmann::json* parameters) const = 0;
};

/// Sends the parameters as the compact JSON text of the body ("{}" for an empty object) and
/// sets "Content-Type: application/json" unless the request already has a content type.
/// Values JSON cannot carry (non-finite numbers, text that is not UTF-8) are an error.
class JSONEncoding final : public ParameterEncoding {
public:
    static const std::shared_ptr<const JSONEncoding>& shared();
    std::optional<Error> encode(URLRequest& request, const nlohmann::json* parameters) const override;
};

}  // namespace velkora::platform
