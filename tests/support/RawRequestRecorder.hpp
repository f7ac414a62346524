#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace velkora::testing {

/// An HTTPS service on 127.0.0.1 that keeps every request body exactly as it arrived on the
/// wire, for checks the stub services cannot make (they take multipart forms apart instead of
/// keeping them). It answers every request with one scripted reply and closes the
/// connection. Its certificate is the trusted one of StubServices, so StubServices::caFile()
/// trusts it too.
class RawRequestRecorder {
public:
    struct Request {
        std::string method;
        std::string path;
        std::vector<std::pair<std::string, std::string>> headers;
        /// The body bytes as sent (a chunked body is joined).
        std::string body;

        std::optional<std::string> header(const std::string& name) const;
    };

    RawRequestRecorder();
    ~RawRequestRecorder();
    RawRequestRecorder(const RawRequestRecorder&) = delete;
    RawRequestRecorder& operator=(const RawRequestRecorder&) = delete;

    /// "127.0.0.1:PORT"
    std::string hostPort() const;
    /// "https://127.0.0.1:PORT" followed by `path`.
    std::string url(const std::string& path) const;

    /// The reply to every request from now on (default: 200 with an empty body).
    void reply(int status, std::string body);
    /// The bytes sent as the reply to every request from now on, exactly as given, whatever
    /// they are (a broken status line, framing or header); the connection closes after them.
    void replyRaw(std::string bytes);

    std::vector<Request> requests() const;
    /// Waits until `count` requests have arrived; false when `timeout` ran out first.
    bool waitForRequests(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace velkora::testing
