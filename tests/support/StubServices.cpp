#include "support/StubServices.hpp"
#include "support/StubSettings.hpp"

#include "support/StubCertificates.hpp"

#include <velkora/VelkoraSettings.hpp>

#include <httplib.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

namespace velkora::testing {

namespace {

// Worker pool size. Each stalled or delayed reply and each kept-alive connection occupies one
// worker.
constexpr int kServerThreads = 32;

// Compares header names without regard to ASCII case. The cast to unsigned char keeps tolower
// defined for bytes above 127.
bool sameName(const std::string& a, const std::string& b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

// Returns the port in host byte order, or -1 for any other address family, which never matches a
// server port.
int portOf(const sockaddr_storage& address) {
    if (address.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in&>(address).sin_port);
    if (address.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6&>(address).sin6_port);
    return -1;
}

// The sockets of this process that the server at `serverPort` accepted (optionally only the
// one from `peerPort`). The server keeps its connections to itself, so faults and a prompt
// stop reach them through their descriptors.
std::vector<int> acceptedSockets(int serverPort, std::optional<int> peerPort = std::nullopt) {
    std::vector<int> found;
    std::error_code error;
    // The error_code overload gives an empty range instead of throwing when the directory cannot
    // be read. Each entry is named after a descriptor number.
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", error)) {
        int fd = -1;
        try {
            fd = std::stoi(entry.path().filename().string());
        } catch (...) {
            // Entries whose names are not numbers are skipped.
            continue;
        }
        sockaddr_storage local{};
        sockaddr_storage peer{};
        socklen_t localLength = sizeof local;
        socklen_t peerLength = sizeof peer;
        // getsockname fails on descriptors that are not sockets, so those are filtered out. The
        // listening socket does match the port, but getpeername then rejects it because it has no
        // peer.
        if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &localLength) != 0) continue;
        if (portOf(local) != serverPort) continue;
        if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peerLength) != 0) continue;
        if (peerPort && portOf(peer) != *peerPort) continue;
        found.push_back(fd);
    }
    return found;
}

// False once the client at `peerPort` has closed its connection or sent anything more (for
// a client waiting for its answer, only a TLS close alert).
bool peerStillWaiting(int serverPort, int peerPort) {
    // A peek that would block means nothing has arrived. A result of 0 means the peer closed, more
    // than 0 means bytes are waiting, and any other error means the socket is gone. When no socket
    // matches, the result is true.
    for (int fd : acceptedSockets(serverPort, peerPort)) {
        char byte = 0;
        const auto got = ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
        if (got >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) return false;
    }
    return true;
}

std::string gzip(const std::string& text) {
    std::string compressed;
    httplib::detail::gzip_compressor compressor;
    // The final flag `true` finishes the gzip stream in this one call, and the callback appends
    // each compressed piece.
    compressor.compress(text.data(), text.size(), true, [&](const char* data, size_t length) {
        compressed.append(data, length);
        return true;
    });
    return compressed;
}

void ignoreBrokenPipes() {
    // The stub writes to connections that a fault or the client has closed.
    static std::once_flag once;
    // Ignoring SIGPIPE turns a write to a closed socket into an EPIPE error instead of ending the
    // process. This is done once for the whole process.
    std::call_once(once, [] { ::signal(SIGPIPE, SIG_IGN); });
}

}  // namespace

// MARK: StubReply

StubReply StubReply::json(int status, std::string body) { return text(status, std::move(body), "application/json"); }

StubReply StubReply::text(int status, std::string body, std::string contentType) {
    StubReply reply;
    reply.status = status;
    reply.body = std::move(body);
    reply.headers.emplace_back("Content-Type", std::move(contentType));
    return reply;
}

StubReply StubReply::empty(int status) {
    StubReply reply;
    reply.status = status;
    return reply;
}

// Has no body, so answer sends only the status and the Location header.
StubReply StubReply::redirect(int status, std::string location) {
    StubReply reply = empty(status);
    reply.headers.emplace_back("Location", std::move(location));
    return reply;
}

StubReply StubReply::stall() {
    StubReply reply;
    reply.fault = Fault::stall;
    return reply;
}

StubReply StubReply::drop() {
    StubReply reply;
    reply.fault = Fault::drop;
    return reply;
}

StubReply StubReply::reset() {
    StubReply reply;
    reply.fault = Fault::reset;
    return reply;
}

// The full body length is announced. For example, a 10-byte body with sentBytes 4 sends 4 bytes
// and then ends the reply, leaving 6 bytes missing.
StubReply StubReply::truncated(int status, std::string body, std::size_t sentBytes) {
    StubReply reply = json(status, std::move(body));
    reply.fault = Fault::truncate;
    reply.sentBytes = sentBytes;
    return reply;
}

StubReply StubReply::gzipped(int status, std::string body) {
    StubReply reply = json(status, std::move(body));
    reply.gzip = true;
    return reply;
}

StubReply StubReply::encoded(int status, std::string bytes, std::string encoding) {
    StubReply reply = text(status, std::move(bytes), "application/json");
    reply.contentEncoding = std::move(encoding);
    return reply;
}

// If the piece is empty, answer sends a single zero byte instead, so that no chunk is empty.
StubReply StubReply::endless(std::string piece) {
    StubReply reply = text(200, std::move(piece), "application/octet-stream");
    reply.fault = Fault::endless;
    return reply;
}

StubReply& StubReply::withHeader(std::string name, std::string value) {
    headers.emplace_back(std::move(name), std::move(value));
    return *this;
}

StubReply& StubReply::after(std::chrono::milliseconds wait) {
    delay = wait;
    return *this;
}

std::optional<std::string> StubRequest::header(const std::string& name) const {
    for (const auto& [key, value] : headers) {
        // When a name occurs more than once, the first field wins.
        if (sameName(key, name)) return value;
    }
    return std::nullopt;
}

// MARK: StubServices

struct StubServices::Impl {
    // When `make` is set it takes precedence. replySequence and replyWith each clear the other
    // form.
    struct Script {
        std::deque<StubReply> sequence;  // the last one repeats
        std::function<StubReply(const StubRequest&)> make;
    };

    std::unique_ptr<httplib::SSLServer> server;
    int port = 0;
    std::thread thread;
    // The server thread sets this once listen_after_bind has returned. stop() keeps shutting
    // sockets until it is set.
    std::atomic<bool> listenEnded{false};

    mutable std::mutex mutex;
    mutable std::condition_variable changed;
    // `stopped` makes stop() run only once. `stopping` is the condition that delayed, stalled and
    // endless replies watch for.
    bool stopping = false;  // guarded by mutex
    bool stopped = false;   // guarded by mutex
    std::map<std::string, Script> scripts;
    // Every request in order of arrival, including requests to unscripted paths.
    std::vector<StubRequest> log;

    void handle(const httplib::Request& request, httplib::Response& response);
    void answer(const StubReply& reply, const httplib::Request& request, httplib::Response& response);
    // Waits until `deadline` or until the services stop; true when they stop.
    bool waitUntilStopping(std::optional<std::chrono::steady_clock::time_point> deadline);
};

StubServices::StubServices(StubCertificate certificate) : impl_(std::make_unique<Impl>()) {
    ignoreBrokenPipes();
    const auto& identity = stubIdentity(certificate);
    impl_->server = std::make_unique<httplib::SSLServer>(identity.certificate, identity.key);
    if (!impl_->server->is_valid()) throw std::runtime_error("stub services: TLS setup failed");
    auto& server = *impl_->server;
    // Replaces the default task queue so that the pool has kServerThreads workers.
    server.new_task_queue = [] { return new httplib::ThreadPool(kServerThreads); };
    server.set_keep_alive_max_count(100000);
    server.set_tcp_nodelay(true);  // headers and body go out in separate writes
    // Handlers capture the raw Impl pointer, which stays valid until stop() has joined the server
    // thread.
    auto handler = [impl = impl_.get()](const httplib::Request& request, httplib::Response& response) {
        impl->handle(request, response);
    };
    // ".*" matches every path, so handle decides each reply through the scripts map.
    server.Get(".*", handler);
    server.Post(".*", handler);
    server.Put(".*", handler);
    server.Patch(".*", handler);
    server.Delete(".*", handler);
    server.Options(".*", handler);

    // Binding to a free port before the thread starts makes the port known at once. A result of 0
    // or less means binding failed.
    impl_->port = server.bind_to_any_port("127.0.0.1");
    if (impl_->port <= 0) throw std::runtime_error("stub services: cannot bind 127.0.0.1");
    impl_->thread = std::thread([impl = impl_.get()] {
        impl->server->listen_after_bind();
        impl->listenEnded = true;
    });
    // stop() only reaches a server that has begun listening.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Polls every millisecond for up to ten seconds. The loop also ends when listening has already
    // ended, so a failed listen does not wait out the deadline.
    while (!server.is_running() && !impl_->listenEnded && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

StubServices::~StubServices() { stop(); }

// The flags are set under the lock before notify_all, so a waiter checking its condition cannot
// miss the change. A second call returns at once.
void StubServices::stop() {
    {
        std::lock_guard lock(impl_->mutex);
        if (impl_->stopped) return;
        impl_->stopped = true;
        impl_->stopping = true;
    }
    impl_->changed.notify_all();
    impl_->server->stop();
    // Kept-alive connections hold the server's threads until they close: close them.
    while (!impl_->listenEnded) {
        // Shutting both directions ends the blocking reads of kept-alive connections and frees
        // their workers. The loop repeats every 5 ms because a connection may be accepted between
        // rounds.
        for (int fd : acceptedSockets(impl_->port)) ::shutdown(fd, SHUT_RDWR);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // At this point the thread has left listen_after_bind, so the join does not block on the
    // server.
    impl_->thread.join();
}

const std::string& StubServices::caFile() { return stubAuthorityFile(); }

// Counts the accepted sockets still open in this process, including connections that have not
// carried a request yet.
std::size_t StubServices::openConnectionCount() const { return acceptedSockets(impl_->port).size(); }

int StubServices::port() const { return impl_->port; }

std::string StubServices::hostPort() const { return "127.0.0.1:" + std::to_string(impl_->port); }

std::string StubServices::url(const std::string& path) const { return "https://" + hostPort() + path; }

void StubServices::reply(const std::string& path, StubReply reply) { replySequence(path, {std::move(reply)}); }

// operator[] creates the script on first use. An empty vector leaves the path answering 404, and
// the moves avoid copying the replies.
void StubServices::replySequence(const std::string& path, std::vector<StubReply> replies) {
    std::lock_guard lock(impl_->mutex);
    auto& script = impl_->scripts[path];
    script.make = nullptr;
    script.sequence.assign(std::make_move_iterator(replies.begin()), std::make_move_iterator(replies.end()));
}

void StubServices::replyWith(const std::string& path, std::function<StubReply(const StubRequest&)> make) {
    std::lock_guard lock(impl_->mutex);
    auto& script = impl_->scripts[path];
    // Clearing the sequence keeps the two forms exclusive.
    script.sequence.clear();
    script.make = std::move(make);
}

std::vector<StubRequest> StubServices::requests() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->log;
}

std::vector<StubRequest> StubServices::requests(const std::string& path) const {
    std::lock_guard lock(impl_->mutex);
    std::vector<StubRequest> matching;
    for (const auto& request : impl_->log) {
        if (request.path == path) matching.push_back(request);
    }
    return matching;
}

bool StubServices::waitForRequests(const std::string& path, std::size_t count,
                                   std::chrono::milliseconds timeout) const {
    std::unique_lock lock(impl_->mutex);
    // The condition recounts the whole log on every wake-up, so requests logged before this call
    // also count. For example, with 2 earlier requests and a count of 3, it waits for one more.
    return impl_->changed.wait_for(lock, timeout, [&] {
        return static_cast<std::size_t>(std::count_if(impl_->log.begin(), impl_->log.end(),
                                                      [&](const StubRequest& r) { return r.path == path; })) >= count;
    });
}

std::size_t StubServices::connectionCount() const {
    std::lock_guard lock(impl_->mutex);
    std::set<int> ports;
    // Counts distinct client ports. For example, requests from ports 50001, 50001 and 50002 count
    // as 2 connections, and a port reused by a later connection is counted only once.
    for (const auto& request : impl_->log) ports.insert(request.remotePort);
    return ports.size();
}

void StubServices::useForSettings() const { useStubServicesSettings(hostPort(), caFile()); }

bool StubServices::Impl::waitUntilStopping(std::optional<std::chrono::steady_clock::time_point> deadline) {
    std::unique_lock lock(mutex);
    // With a deadline, it returns false on timeout and true as soon as stopping is set. Without
    // one, it waits until stop.
    if (deadline) return changed.wait_until(lock, *deadline, [this] { return stopping; });
    changed.wait(lock, [this] { return stopping; });
    return true;
}

void StubServices::Impl::handle(const httplib::Request& request, httplib::Response& response) {
    StubRequest received;
    received.method = request.method;
    received.path = request.path;
    for (const auto& [name, value] : request.headers) {
        // httplib adds these names to the request headers to describe the connection's addresses,
        // so they are dropped to keep only what the client sent.
        if (name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" || name == "LOCAL_PORT") continue;
        received.headers.emplace_back(name, value);
    }
    received.body = request.body;
    received.remotePort = request.remote_port;

    // The reply and the function are copied out under the lock, so the script function runs
    // without the mutex held and may call back into the services.
    std::optional<StubReply> scripted;
    std::function<StubReply(const StubRequest&)> make;
    {
        std::lock_guard lock(mutex);
        log.push_back(received);
        if (auto it = scripts.find(request.path); it != scripts.end()) {
            if (it->second.make) {
                make = it->second.make;
            } else if (!it->second.sequence.empty()) {
                scripted = it->second.sequence.front();
                // The last reply is never popped, so it repeats for every later request.
                if (it->second.sequence.size() > 1) it->second.sequence.pop_front();
            }
        }
    }
    // Wakes waitForRequests once the log has grown.
    changed.notify_all();
    // An unscripted path, or a script with an empty sequence, gets 404 with no body.
    StubReply reply = make ? make(received) : scripted.value_or(StubReply::empty(404));

    // If stop() cuts the delay short, the request gets 503 instead of its scripted reply.
    if (reply.delay.count() > 0 && waitUntilStopping(std::chrono::steady_clock::now() + reply.delay)) {
        response.status = 503;
        return;
    }
    answer(reply, request, response);
}

// The fault cases return early. Normal and truncated replies share the body path below, and a
// content provider sends exactly the bytes and length chosen here.
void StubServices::Impl::answer(const StubReply& reply, const httplib::Request& request, httplib::Response& response) {
    switch (reply.fault) {
        case StubReply::Fault::stall:
            // Each stalled request holds one of the server's threads: let it go with its client.
            while (!waitUntilStopping(std::chrono::steady_clock::now() + std::chrono::milliseconds(20))) {
                if (!peerStillWaiting(port, request.remote_port)) break;
            }
            response.status = 503;
            return;
        case StubReply::Fault::drop:
            // The server port and the client port identify this request's connection. Shutting it
            // down makes the client see the connection close without a reply.
            for (int fd : acceptedSockets(port, request.remote_port)) ::shutdown(fd, SHUT_RDWR);
            response.status = 500;
            return;
        case StubReply::Fault::reset:
            for (int fd : acceptedSockets(port, request.remote_port)) {
                // Closing with a zero linger time sends a reset. The descriptor is replaced by a
                // closed pipe, not freed: the server goes on with a number that is still its own
                // and meets end of file at once.
                linger abort{1, 0};
                ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
                int pair[2];
                if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) == 0) {
                    ::close(pair[1]);
                    ::dup2(pair[0], fd);
                    ::close(pair[0]);
                }
            }
            response.status = 500;
            return;
        case StubReply::Fault::endless: {
            response.status = reply.status;
            auto piece = std::make_shared<std::string>(reply.body.empty() ? std::string(1, '\0') : reply.body);
            response.set_chunked_content_provider(
                "application/octet-stream", [this, piece](size_t, httplib::DataSink& sink) {
                    {
                        std::lock_guard lock(mutex);
                        // This is checked before every chunk, so stop() ends an endless reply.
                        if (stopping) return false;
                    }
                    // The write fails once the client has gone, which ends the reply.
                    return sink.is_writable() && sink.write(piece->data(), piece->size());
                });
            return;
        }
        case StubReply::Fault::truncate:
        case StubReply::Fault::none:
            break;
    }

    response.status = reply.status;
    // The content type is passed to the content provider, which sets the header itself, so it is
    // set directly only when there is no body.
    std::string contentType = "application/octet-stream";
    for (const auto& [name, value] : reply.headers) {
        if (sameName(name, "Content-Type")) {
            contentType = value;
            if (reply.body.empty()) response.set_header(name, value);
            continue;
        }
        response.set_header(name, value);
    }
    if (reply.body.empty()) return;  // "Content-Length: 0"

    // The buffer is shared so that the provider, which httplib keeps after answer returns, still
    // reads it.
    auto content = std::make_shared<std::string>(reply.gzip ? gzip(reply.body) : reply.body);
    if (reply.gzip) response.set_header("Content-Encoding", "gzip");
    // An explicit encoding replaces the gzip label.
    if (!reply.contentEncoding.empty()) response.set_header("Content-Encoding", reply.contentEncoding);
    const bool truncate = reply.fault == StubReply::Fault::truncate;
    // For example, a 10-byte body with sentBytes 4 gives sent = 4, and sentBytes 50 is capped to
    // 10.
    const std::size_t sent = truncate ? std::min(reply.sentBytes, content->size()) : content->size();
    // A provider with a length sends the bytes exactly as given: the server neither compresses
    // nor re-frames them.
    response.set_content_provider(content->size(), contentType,
                                  [content, sent, truncate](size_t offset, size_t length, httplib::DataSink& sink) {
                                      // Writes only the bytes below `sent`. Returning false for a
                                      // truncated reply ends it before the announced length is
                                      // reached.
                                      if (offset < sent) {
                                          sink.write(content->data() + offset, std::min(length, sent - offset));
                                      }
                                      return !truncate;
                                  });
}

}  // namespace velkora::testing
