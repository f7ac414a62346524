#pragma once

#include "platform/http/HTTPURLResponse.hpp"
#include "platform/http/URLRequest.hpp"

#include <concepts>
#include <memory>
#include <optional>
#include <utility>

namespace velkora {

/// A received answer: its payload (for data requests the body bytes, possibly empty) and the
/// HTTP response, whatever its status.
template <class Payload>
    requires std::equality_comparable<Payload>
struct VelkoraHTTPPayloadResponse {
    VelkoraHTTPPayloadResponse(std::optional<Payload> payload, std::shared_ptr<const platform::HTTPURLResponse> response)
        : payload(std::move(payload)), response(std::move(response)) {}

    std::optional<Payload> payload;
    std::shared_ptr<const platform::HTTPURLResponse> response;

    /// Equal payloads, then the same response object.
    friend bool operator==(const VelkoraHTTPPayloadResponse& a, const VelkoraHTTPPayloadResponse& b) {
        if (a.payload != b.payload) return false;
        return a.response == b.response;
    }
};

/// What a data request delivers: the body bytes (empty when the reply had none) and the
/// HTTP response.
using VelkoraDataPayloadResponse = VelkoraHTTPPayloadResponse<platform::Data>;

}  // namespace velkora
