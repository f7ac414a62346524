#pragma once

#include "platform/http/HTTPHeaders.hpp"
#include "platform/http/URL.hpp"

#include <string>

namespace velkora::platform {

/// The HTTP response a request received: the URL that answered (after redirects), the
/// status code, the header fields (repeated fields joined with ", ") and the protocol it came
/// over.
class HTTPURLResponse {
public:
    HTTPURLResponse(URL url, int statusCode, HTTPHeaders headerFields, std::string networkProtocolName = {})
        : url_(std::move(url)),
          statusCode_(statusCode),
          headerFields_(std::move(headerFields)),
          networkProtocolName_(std::move(networkProtocolName)) {}

    const URL& url() const noexcept { return url_; }
    int statusCode() const noexcept { return statusCode_; }
    const HTTPHeaders& allHeaderFields() const noexcept { return headerFields_; }
    std::optional<std::string> valueForHTTPHeaderField(std::string_view name) const {
        return headerFields_.value(name);
    }
    /// The protocol of the exchange by its ALPN name ("http/1.1", "h2"); empty when unknown.
    const std::string& networkProtocolName() const noexcept { return networkProtocolName_; }

private:
    URL url_;
    int statusCode_;
    HTTPHeaders headerFields_;
    std::string networkProtocolName_;
};

}  // namespace velkora::platform
