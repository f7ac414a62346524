#pragma once

#include "platform/Error.hpp"

#include <string>

namespace velkora::platform {

/// The HTTP client could not make a request from what it was given; nothing was sent.
class HTTPClientError final : public ErrorValue {
public:
    static constexpr const char* domain = VelkoraHTTPClientErrorDomain;

    // The numbers are the public codes, so the app compares with what it was given.
    enum Kind {
        /// The parameters cannot be put into the request.
        parameterEncodingFailed = VelkoraHTTPClientErrorParameterEncodingFailed,
        /// A header name or value cannot be sent as it is.
        invalidHeaderField = VelkoraHTTPClientErrorInvalidHeaderField,
    };

    HTTPClientError(Kind kind, std::string reason) : kind_(kind), reason_(std::move(reason)) {}

    Kind kind() const noexcept { return kind_; }
    const std::string& reason() const noexcept { return reason_; }
    NSError bridged() const override;

private:
    Kind kind_;
    std::string reason_;
};

}  // namespace velkora::platform
