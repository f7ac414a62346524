#pragma once

#include "platform/http/HTTPHeaders.hpp"
#include "platform/http/URL.hpp"

namespace velkora::platform {

/// The HTTP response a request received: the URL that answered (after redirects), the
/// status code and the header fields (repeated fields joined with ", ").
class HTTPURLResponse {
public:
    HTTPURLResponse(URL url, int statusCode, HTTPHeaders headerFields)
        : url_(std::move(url)), statusCode_(statusCode), headerFields_(std::move(headerFields)) {}

    const URL& url() const noexcept { return url_; }
    int statusCode() const noexcept { return statusCode_; }
    const HTTPHeaders& allHeaderFields() const noexcept { return headerFields_; }
    std::optional<std::string> valueForHTTPHeaderField(std::string_view name) const {
        return headerFields_.value(name);
    }

private:
    URL url_;
    int statusCode_;
    HTTPHeaders headerFields_;
};

}  // namespace velkora::platform
