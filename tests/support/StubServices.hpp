#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace velkora::testing {

/// How a stub service answers one request.
struct StubReply {
    enum class Fault {
        none,      ///< answer normally
        stall,     ///< never answer; ends when the client goes away or the services stop
        drop,      ///< close the connection without an answer
        reset,     ///< reset the connection without an answer
        truncate,  ///< announce the whole body, send only `sentBytes` of it, then close
        endless,   ///< a chunked body of `body` repeated until the client goes away
    };

    int status = 200;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
    /// Wait this long before answering (cut short when the services stop).
    std::chrono::milliseconds delay{0};
    Fault fault = Fault::none;
    std::size_t sentBytes = 0;
    /// Send the body gzip-compressed with "Content-Encoding: gzip".
    bool gzip = false;
    /// Send the body as given with this "Content-Encoding" (already encoded by the script).
    std::string contentEncoding;

    /// `body` as "application/json".
    static StubReply json(int status, std::string body);
    /// `body` with the given content type.
    static StubReply text(int status, std::string body, std::string contentType = "text/plain");
    /// No body at all ("Content-Length: 0").
    static StubReply empty(int status);
    /// A redirect to `location`.
    static StubReply redirect(int status, std::string location);
    static StubReply stall();
    static StubReply drop();
    static StubReply reset();
    /// A JSON reply of which only the first `sentBytes` bytes arrive.
    static StubReply truncated(int status, std::string body, std::size_t sentBytes);
    /// A JSON reply whose body is sent gzip-compressed.
    static StubReply gzipped(int status, std::string body);
    /// A reply whose `bytes` are sent exactly as given, labelled with the content coding
    /// `encoding` (which they need not honour).
    static StubReply encoded(int status, std::string bytes, std::string encoding);
    /// A 200 reply whose chunked body repeats `piece` until the client goes away.
    static StubReply endless(std::string piece);

    StubReply& withHeader(std::string name, std::string value);
    StubReply& after(std::chrono::milliseconds wait);
};

/// One request as the stub services received it.
struct StubRequest {
    std::string method;
    std::string path;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    /// The client's port: requests with the same port came over one connection.
    int remotePort = 0;

    /// The value of the header field `name` (any case), if present.
    std::optional<std::string> header(const std::string& name) const;
};

/// Which certificate the services present.
enum class StubCertificate {
    trusted,             ///< for 127.0.0.1 and localhost, signed by the authority in caFile()
    untrustedAuthority,  ///< for 127.0.0.1 and localhost, signed by an authority nobody trusts
    wrongHostName,       ///< signed by the trusted authority, for "wrong-host.example" only
};

/// HTTPS services on 127.0.0.1 at a free port, for tests of real exchanges. Replies are
/// scripted per path; unscripted paths answer 404 with no body. The certificates are made at
/// test start. Stops in the destructor, promptly, even with connections kept alive or replies
/// stalled.
///
///     StubServices services;
///     services.reply("/connectV1", StubReply::json(200, "[]"));
///     services.useForSettings();  // every host of the settings, the CA file and the probe URL
///     ... services.requests("/connectV1"), services.connectionCount() ...
class StubServices {
public:
    explicit StubServices(StubCertificate certificate = StubCertificate::trusted);
    ~StubServices();
    StubServices(const StubServices&) = delete;
    StubServices& operator=(const StubServices&) = delete;

    /// The PEM file of the trusted authority (the same for every instance of the process).
    static const std::string& caFile();

    int port() const;
    /// "127.0.0.1:PORT"
    std::string hostPort() const;
    /// "https://127.0.0.1:PORT" followed by `path`.
    std::string url(const std::string& path) const;

    /// Answers every request to `path` with `reply`.
    void reply(const std::string& path, StubReply reply);
    /// Answers the requests to `path` with the replies in order; the last one repeats.
    void replySequence(const std::string& path, std::vector<StubReply> replies);
    /// Answers the requests to `path` with what `make` returns for each.
    void replyWith(const std::string& path, std::function<StubReply(const StubRequest&)> make);

    /// Every request received so far, in order of arrival.
    std::vector<StubRequest> requests() const;
    std::vector<StubRequest> requests(const std::string& path) const;
    /// Waits until `count` requests to `path` have arrived; false when `timeout` ran out first.
    bool waitForRequests(const std::string& path, std::size_t count,
                         std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;
    /// The number of connections that carried requests.
    std::size_t connectionCount() const;
    /// The number of connections the services hold open now (they close those left idle
    /// for their keep-alive time).
    std::size_t openConnectionCount() const;

    /// Points every host of the settings at these services, trusts caFile(), and sets the
    /// reachability probe URL to "https://localhost/".
    void useForSettings() const;

    /// Stops answering; safe to call more than once. Stalled and delayed replies end.
    void stop();

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace velkora::testing
