/*
 * Runs a loopback HTTPS server on one background thread that records each request it gets and
 * answers with a status and body, or with raw bytes, set by the test. run waits for a connection
 * or a wake byte, serve does the TLS handshake, reads one request through readRequest and Reader,
 * logs it and replies, then the connection is closed. Tests read the log with requests or wait for
 * it with waitForRequests; the destructor stops the thread through the wake pipe.
 */
#include "support/RawRequestRecorder.hpp"

#include "support/StubCertificates.hpp"

#include <openssl/ssl.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace velkora::testing {

namespace {

// HTTP header names are case-insensitive, so they are compared after tolower; header() returns the
// first match.
bool sameName(const std::string& a, const std::string& b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

std::string trim(const std::string& text) {
    const auto first = text.find_first_not_of(" \t");
    if (first == std::string::npos) return {};
    const auto last = text.find_last_not_of(" \t");
    return text.substr(first, last - first + 1);
}

// Reads from a TLS connection into a buffer, on demand.
class Reader {
public:
    explicit Reader(SSL* ssl) : ssl_(ssl) {}

    // One TLS read of up to 16 KiB; false on close, error or the 10-second receive timeout set in
    // run, which ends the request read.
    bool fill() {
        char chunk[16 * 1024];
        const int count = SSL_read(ssl_, chunk, sizeof chunk);
        if (count <= 0) return false;
        buffer_.append(chunk, static_cast<std::size_t>(count));
        return true;
    }
    // The text up to `delimiter`, which is consumed.
    std::optional<std::string> until(const std::string& delimiter) {
        // The buffer is searched again after each fill until the delimiter shows up; text after it
        // stays buffered for the next call.
        for (;;) {
            if (const auto at = buffer_.find(delimiter); at != std::string::npos) {
                std::string text = buffer_.substr(0, at);
                buffer_.erase(0, at + delimiter.size());
                return text;
            }
            if (!fill()) return std::nullopt;
        }
    }
    std::optional<std::string> exactly(std::size_t count) {
        while (buffer_.size() < count) {
            if (!fill()) return std::nullopt;
        }
        std::string text = buffer_.substr(0, count);
        buffer_.erase(0, count);
        return text;
    }

private:
    SSL* ssl_;
    std::string buffer_;
};

}  // namespace

std::optional<std::string> RawRequestRecorder::Request::header(const std::string& name) const {
    for (const auto& [key, value] : headers) {
        if (sameName(key, name)) return value;
    }
    return std::nullopt;
}

// Shared by the test thread and the server thread: socket, pipe and TLS context are set up before
// the thread starts and released only after it is joined, while log and reply settings are used
// under mutex.
struct RawRequestRecorder::Impl {
    SSL_CTX* context = nullptr;
    int listener = -1;
    int wake[2] = {-1, -1};
    int port = 0;
    std::thread thread;

    mutable std::mutex mutex;
    mutable std::condition_variable changed;
    std::vector<Request> log;  // guarded by mutex
    int status = 200;          // guarded by mutex
    std::string body;          // guarded by mutex
    std::optional<std::string> raw;  // guarded by mutex

    void run();
    void serve(int connection);
    std::optional<Request> readRequest(Reader& reader);
};

// Binding port 0 lets the kernel pick a free port, which getsockname reads back for url().
RawRequestRecorder::RawRequestRecorder() : impl_(std::make_unique<Impl>()) {
    const auto& identity = stubIdentity(StubCertificate::trusted);
    impl_->context = SSL_CTX_new(TLS_server_method());
    if (!impl_->context || SSL_CTX_use_certificate(impl_->context, identity.certificate) != 1 ||
        SSL_CTX_use_PrivateKey(impl_->context, identity.key) != 1) {
        throw std::runtime_error("raw recorder: TLS setup failed");
    }
    impl_->listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (impl_->listener < 0 || ::bind(impl_->listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(impl_->listener, 16) != 0 ||
        ::getsockname(impl_->listener, reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
        ::pipe2(impl_->wake, O_CLOEXEC) != 0) {
        throw std::runtime_error("raw recorder: cannot listen on 127.0.0.1");
    }
    impl_->port = ntohs(address.sin_port);
    impl_->thread = std::thread([impl = impl_.get()] { impl->run(); });
}

// One byte on the wake pipe makes the server thread's poll return and the thread leave; it is
// joined before the descriptors and context it uses are closed, so a connection being served is
// finished first.
RawRequestRecorder::~RawRequestRecorder() {
    const char byte = 0;
    [[maybe_unused]] const auto ignored = ::write(impl_->wake[1], &byte, 1);
    impl_->thread.join();
    ::close(impl_->listener);
    ::close(impl_->wake[0]);
    ::close(impl_->wake[1]);
    SSL_CTX_free(impl_->context);
}

std::string RawRequestRecorder::hostPort() const { return "127.0.0.1:" + std::to_string(impl_->port); }

std::string RawRequestRecorder::url(const std::string& path) const { return "https://" + hostPort() + path; }

// Clearing raw lets a normal reply take over again after replyRaw, whose bytes otherwise come
// first.
void RawRequestRecorder::reply(int status, std::string body) {
    std::lock_guard lock(impl_->mutex);
    impl_->status = status;
    impl_->body = std::move(body);
    impl_->raw.reset();
}

void RawRequestRecorder::replyRaw(std::string bytes) {
    std::lock_guard lock(impl_->mutex);
    impl_->raw = std::move(bytes);
}

std::vector<RawRequestRecorder::Request> RawRequestRecorder::requests() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->log;
}

// Counts every request logged since the recorder started, not only those after the call; a request
// counts once read, before its reply is sent.
bool RawRequestRecorder::waitForRequests(std::size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(impl_->mutex);
    return impl_->changed.wait_for(lock, timeout, [&] { return impl_->log.size() >= count; });
}

void RawRequestRecorder::Impl::run() {
    for (;;) {
        pollfd waiting[2] = {{listener, POLLIN, 0}, {wake[0], POLLIN, 0}};
        // The wait has no timeout; the wake byte is checked first, so it wins even when a
        // connection is pending.
        if (::poll(waiting, 2, -1) < 0) continue;
        if (waiting[1].revents != 0) return;
        const int connection = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (connection < 0) continue;
        // A client that stops sending must not hold the recorder forever.
        timeval limit{10, 0};
        ::setsockopt(connection, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        ::setsockopt(connection, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
        // Connections are served one at a time on this thread, one request each.
        serve(connection);
        ::close(connection);
    }
}

void RawRequestRecorder::Impl::serve(int connection) {
    SSL* ssl = SSL_new(context);
    if (!ssl) return;
    SSL_set_fd(ssl, connection);
    if (SSL_accept(ssl) == 1) {
        Reader reader(ssl);
        std::optional<Request> request;
        try {
            request = readRequest(reader);
        } catch (const std::exception&) {
            request.reset();  // a length that is not a number: no request
        }
        if (request) {
            int replyStatus = 200;
            std::string replyBody;
            std::optional<std::string> replyRaw;
            {
                std::lock_guard lock(mutex);
                // Logging and copying the reply settings happen in one locked step, so a reply
                // changed meanwhile is never half applied; the notify follows the unlock.
                log.push_back(std::move(*request));
                replyStatus = status;
                replyBody = body;
                replyRaw = raw;
            }
            changed.notify_all();
            const std::string head = "HTTP/1.1 " + std::to_string(replyStatus) + " Recorded\r\nContent-Type: " +
                                     "text/plain\r\nContent-Length: " + std::to_string(replyBody.size()) +
                                     "\r\nConnection: close\r\n\r\n";
            const std::string reply = replyRaw ? *replyRaw : head + replyBody;
            // SSL_write may write less than asked, so it is called until all is sent or it fails.
            for (std::size_t sent = 0; sent < reply.size();) {
                const int wrote = SSL_write(ssl, reply.data() + sent, static_cast<int>(reply.size() - sent));
                if (wrote <= 0) break;
                sent += static_cast<std::size_t>(wrote);
            }
            SSL_shutdown(ssl);
        }
    }
    SSL_free(ssl);
}

std::optional<RawRequestRecorder::Request> RawRequestRecorder::Impl::readRequest(Reader& reader) {
    // The head ends at the blank line; for "GET /a HTTP/1.1" the method is GET and the path /a.
    auto head = reader.until("\r\n\r\n");
    if (!head) return std::nullopt;
    Request request;
    std::size_t lineEnd = head->find("\r\n");
    const std::string requestLine = head->substr(0, lineEnd);
    const auto firstSpace = requestLine.find(' ');
    const auto secondSpace = requestLine.find(' ', firstSpace + 1);
    if (firstSpace == std::string::npos || secondSpace == std::string::npos) return std::nullopt;
    request.method = requestLine.substr(0, firstSpace);
    request.path = requestLine.substr(firstSpace + 1, secondSpace - firstSpace - 1);
    // Each header line starts two bytes past the previous CRLF; lines without a colon are skipped
    // and values lose surrounding spaces and tabs.
    while (lineEnd != std::string::npos) {
        const std::size_t start = lineEnd + 2;
        lineEnd = head->find("\r\n", start);
        const std::string line = head->substr(start, lineEnd == std::string::npos ? std::string::npos : lineEnd - start);
        const auto colon = line.find(':');
        if (colon == std::string::npos) continue;
        request.headers.emplace_back(line.substr(0, colon), trim(line.substr(colon + 1)));
    }
    // Chunked transfer is checked before Content-Length; with neither, the body stays empty.
    if (auto encoding = request.header("Transfer-Encoding"); encoding && encoding->find("chunked") != std::string::npos) {
        for (;;) {
            auto sizeLine = reader.until("\r\n");
            if (!sizeLine) return std::nullopt;
            // Chunk sizes are hexadecimal, so "1a" means 26 bytes; a size that is not hex makes
            // stoul throw, which serve turns into no request.
            const auto size = std::stoul(*sizeLine, nullptr, 16);
            if (size == 0) {
                // A zero size ends the body, and the line after it is consumed.
                reader.until("\r\n");
                break;
            }
            auto chunk = reader.exactly(size);
            if (!chunk || !reader.until("\r\n")) return std::nullopt;
            request.body += *chunk;
        }
    } else if (auto length = request.header("Content-Length")) {
        auto body = reader.exactly(std::stoul(*length));
        if (!body) return std::nullopt;
        request.body = std::move(*body);
    }
    return request;
}

}  // namespace velkora::testing
