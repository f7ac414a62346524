#pragma once

#include "platform/http/HTTPHeaders.hpp"
#include "platform/http/HTTPMethod.hpp"
#include "platform/http/URL.hpp"

#include <cstdint>
#include <optional>
#include <vector>

namespace velkora::platform {

/// Bytes, as bodies are sent and received.
using Data = std::vector<std::uint8_t>;

/// One HTTP request as it is sent: URL, method, header fields and body.
struct URLRequest {
    explicit URLRequest(URL url, HTTPMethod method = HTTPMethod::get, HTTPHeaders headers = {})
        : url(std::move(url)), method(method), headers(std::move(headers)) {}

    URL url;
    HTTPMethod method;
    HTTPHeaders headers;
    /// The body; none sends no body.
    std::optional<Data> httpBody;
};

}  // namespace velkora::platform
