#pragma once

#include "platform/Error.hpp"

#include <cstdint>
#include <string>

namespace velkora::platform {

/// Domain of the URL loading errors.
inline constexpr const char* NSURLErrorDomain = "NSURLErrorDomain";
/// User-info key of the URL that failed, as text.
inline constexpr const char* NSURLErrorFailingURLStringErrorKey = "NSErrorFailingURLStringKey";
/// User-info key of the transport's own account of the failure.
inline constexpr const char* NSDebugDescriptionErrorKey = "NSDebugDescription";

/// A failure of the HTTP client's transport: the request did not produce an HTTP response
/// (or lost it on the way). Converts to an error object in "NSURLErrorDomain" with its code.
class URLError final : public ErrorValue {
public:
    enum Code : std::int64_t {
        unknown = -1,
        cancelled = -999,
        badURL = -1000,
        timedOut = -1001,
        unsupportedURL = -1002,
        cannotFindHost = -1003,
        cannotConnectToHost = -1004,
        networkConnectionLost = -1005,
        notConnectedToInternet = -1009,
        badServerResponse = -1011,
        dataLengthExceedsMaximum = -1103,
        secureConnectionFailed = -1200,
        serverCertificateUntrusted = -1202,
    };

    explicit URLError(Code code, std::string failingURL = {}, std::string detail = {})
        : code_(code), failingURL_(std::move(failingURL)), detail_(std::move(detail)) {}

    Code code() const noexcept { return code_; }
    /// The URL of the request that failed; empty when none was made.
    const std::string& failingURL() const noexcept { return failingURL_; }
    /// The transport's own account of the failure; may be empty.
    const std::string& detail() const noexcept { return detail_; }

    /// A short sentence describing `code`.
    static std::string describe(Code code);

    NSError bridged() const override;

private:
    Code code_;
    std::string failingURL_;
    std::string detail_;
};

}  // namespace velkora::platform
