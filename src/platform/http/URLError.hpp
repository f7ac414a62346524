#pragma once

#include "platform/Error.hpp"

#include <cstdint>
#include <string>

namespace velkora::platform {

/// Domain of the URL loading errors, as the app knows it.
using velkora::NSURLErrorDomain;
/// User-info key of the URL that failed, as text.
inline constexpr const char* NSURLErrorFailingURLStringErrorKey = "NSErrorFailingURLStringKey";
/// User-info key of the transport's own account of the failure.
inline constexpr const char* NSDebugDescriptionErrorKey = "NSDebugDescription";

/// A failure of the HTTP client's transport: the request did not produce an HTTP response
/// (or lost it on the way). Converts to an error object in "NSURLErrorDomain" with its code.
///
/// Which failure gives which code:
///
/// | code | failure |
/// |---|---|
/// | -999 cancelled | the caller cancelled the request (also while it waited for a connection) |
/// | -1000 badURL | the URL could not be parsed |
/// | -1001 timedOut | the time limit ran out; it counts from when the request's transfer started |
/// | -1002 unsupportedURL | a scheme other than https, also on a redirect |
/// | -1003 cannotFindHost | the host name did not resolve |
/// | -1004 cannotConnectToHost | the connection was refused or could not be made |
/// | -1005 networkConnectionLost | the connection broke: before the whole reply arrived, or after the request went out (it is never sent twice) |
/// | -1009 notConnectedToInternet | no network route |
/// | -1011 badServerResponse | no HTTP response; a reply that breaks HTTP framing (status line, chunk sizes) or the header limits (300 KB in all, 100 KB a line); an unknown content coding; a compressed body that is not valid or whose compressed stream did not end |
/// | -1103 dataLengthExceedsMaximum | the reply body (after decoding), or a download's file, grew past the maximumReplyBytes setting |
/// | -1200 secureConnectionFailed | the TLS handshake failed |
/// | -1202 serverCertificateUntrusted | the server's certificate is not trusted |
/// | -1 unknown | anything else, such as no memory left for the reply, or a transport that refused an option bounding what is sent and where (the detail names it; nothing was sent) |
class URLError final : public ErrorValue {
public:
    // The numbers are the public ones, so the app compares with what it was given.
    enum Code : std::int64_t {
        unknown = NSURLErrorUnknown,
        cancelled = NSURLErrorCancelled,
        badURL = NSURLErrorBadURL,
        timedOut = NSURLErrorTimedOut,
        unsupportedURL = NSURLErrorUnsupportedURL,
        cannotFindHost = NSURLErrorCannotFindHost,
        cannotConnectToHost = NSURLErrorCannotConnectToHost,
        networkConnectionLost = NSURLErrorNetworkConnectionLost,
        notConnectedToInternet = NSURLErrorNotConnectedToInternet,
        badServerResponse = NSURLErrorBadServerResponse,
        dataLengthExceedsMaximum = NSURLErrorDataLengthExceedsMaximum,
        secureConnectionFailed = NSURLErrorSecureConnectionFailed,
        serverCertificateUntrusted = NSURLErrorServerCertificateUntrusted,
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

/// NSURLErrorDomain -1 for a transfer that ran out of memory, made while the library loads and
/// never destroyed: a failure path hands it on without making anything.
const Error& urlErrorWithoutMemory() noexcept;

}  // namespace velkora::platform
