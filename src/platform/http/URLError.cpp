/*
 * Gives each URLError code a fixed sentence and turns a URLError into an NSError in
 * NSURLErrorDomain. The user info always holds that sentence, and holds the failing URL and the
 * transport's detail only when they are not empty. It also keeps one out-of-memory error, made
 * ahead of time, that a failure path can hand on without building a new one.
 */
#include "platform/http/URLError.hpp"

namespace velkora::platform {

std::string URLError::describe(Code code) {
    switch (code) {
        case cancelled:
            return "The request was cancelled.";
        case badURL:
            return "The URL is not valid.";
        case timedOut:
            return "The request timed out.";
        case unsupportedURL:
            return "The URL's scheme is not supported.";
        case cannotFindHost:
            return "The server's host name could not be resolved.";
        case cannotConnectToHost:
            return "Could not connect to the server.";
        case networkConnectionLost:
            return "The network connection was lost.";
        case notConnectedToInternet:
            return "The device is not connected to a network.";
        case badServerResponse:
            return "The server's response could not be read.";
        case dataLengthExceedsMaximum:
            return "The resource exceeds the maximum size.";
        case secureConnectionFailed:
            return "A secure connection to the server could not be made.";
        case serverCertificateUntrusted:
            return "The server's certificate is not trusted.";
        case unknown:
            break;
    }
    // A Code value that matches no case, which a cast from any int64 can produce, falls through to
    // this same sentence as unknown.
    return "An unknown network error occurred.";
}

NSError URLError::bridged() const {
    std::map<std::string, std::string> userInfo{{NSLocalizedDescriptionKey, describe(code_)}};
    if (!failingURL_.empty()) userInfo.emplace(NSURLErrorFailingURLStringErrorKey, failingURL_);
    if (!detail_.empty()) userInfo.emplace(NSDebugDescriptionErrorKey, detail_);
    return NSError(NSURLErrorDomain, code_, std::move(userInfo));
}

namespace {
// Made during static initialisation and never freed, so urlErrorWithoutMemory can return a
// reference that stays valid, even while the process exits.
const Error* const gWithoutMemory = new Error(URLError(URLError::unknown, {}, "not enough memory"));
}  // namespace

const Error& urlErrorWithoutMemory() noexcept { return *gWithoutMemory; }

}  // namespace velkora::platform
