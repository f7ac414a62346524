#include "platform/http/TransferEngine.hpp"

#include "platform/dispatch/CallbackExecutor.hpp"
#include "platform/http/BodyStream.hpp"
#include "platform/http/ContentDecoder.hpp"
#include "platform/http/CookieStorage.hpp"
#include "platform/http/Request.hpp"
#include "platform/http/URLError.hpp"

#include <curl/curl.h>

// The pre-request callback keeps a request from going out twice (7.80.0). Newer options are
// used where the headers have them: the protocol lists by name (7.85.0), and the quick exit
// (7.87.0), without which a transfer that ends during its name lookup waits for it. The libcurl
// that runs may be older than these headers: see OptionOutcome and restrictToHttps.
#if LIBCURL_VERSION_NUM < 0x075000
#error "libcurl 7.80.0 or later is required"
#endif

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <new>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

namespace velkora::platform {

namespace {

// Longest sleep of the network thread with nothing to do; any command wakes it at once.
constexpr int kIdleWaitMilliseconds = 24 * 60 * 60 * 1000;
// Its longest sleep when the transport has no wake-up pair (no descriptors were left when the
// engine was made): nothing can wake it then, and exit or a command waits for it to look.
constexpr int kUnwakeableWaitMilliseconds = 100;
constexpr long kMaximumRedirects = 16;
// Transfers to one host at a time; the rest wait in line here. The transport's own limit is
// not used: with it, a transfer left waiting for a connection could stay there until its
// time limit ran out although connections had come free.
constexpr std::size_t kTransfersPerHost = 6;
constexpr double kDefaultTimeLimitSeconds = 60.0;

long timeLimitMilliseconds(double seconds) {
    if (!std::isfinite(seconds) || seconds <= 0) seconds = kDefaultTimeLimitSeconds;
    constexpr double kMaximum = 30.0 * 24 * 60 * 60 * 1000;  // a month
    return static_cast<long>(std::clamp(std::ceil(seconds * 1000.0), 1.0, kMaximum));
}

URLError::Code urlErrorCode(CURLcode code, long osErrno) {
    switch (code) {
        case CURLE_UNSUPPORTED_PROTOCOL:
            return URLError::unsupportedURL;
        case CURLE_URL_MALFORMAT:
            return URLError::badURL;
        case CURLE_COULDNT_RESOLVE_PROXY:
        case CURLE_COULDNT_RESOLVE_HOST:
            return URLError::cannotFindHost;
        case CURLE_COULDNT_CONNECT:
            return (osErrno == ENETUNREACH || osErrno == ENETDOWN) ? URLError::notConnectedToInternet
                                                                   : URLError::cannotConnectToHost;
        case CURLE_OPERATION_TIMEDOUT:
            return URLError::timedOut;
        case CURLE_PEER_FAILED_VERIFICATION:
            return URLError::serverCertificateUntrusted;
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_SSL_ENGINE_NOTFOUND:
        case CURLE_SSL_ENGINE_SETFAILED:
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_SSL_CIPHER:
        case CURLE_SSL_CACERT_BADFILE:
        case CURLE_SSL_SHUTDOWN_FAILED:
        case CURLE_SSL_CRL_BADFILE:
        case CURLE_SSL_ISSUER_ERROR:
        case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
        case CURLE_SSL_INVALIDCERTSTATUS:
        case CURLE_SSL_ENGINE_INITFAILED:
        case CURLE_SSL_CLIENTCERT:
        case CURLE_USE_SSL_FAILED:
            return URLError::secureConnectionFailed;
        case CURLE_SEND_ERROR:
        case CURLE_RECV_ERROR:
        case CURLE_GOT_NOTHING:
        case CURLE_PARTIAL_FILE:
            return URLError::networkConnectionLost;
        case CURLE_WEIRD_SERVER_REPLY:
        case CURLE_HTTP2:
        case CURLE_HTTP2_STREAM:
        case CURLE_HTTP3:
        case CURLE_BAD_CONTENT_ENCODING:
        case CURLE_TOO_MANY_REDIRECTS:
        case CURLE_RANGE_ERROR:
            return URLError::badServerResponse;
        case CURLE_ABORTED_BY_CALLBACK:
            return URLError::cancelled;
        default:
            return URLError::unknown;
    }
}

// ALPN names, as the platform's transfer metrics give them.
const char* protocolName(long httpVersion) {
    switch (httpVersion) {
        case CURL_HTTP_VERSION_1_0: return "http/1.0";
        case CURL_HTTP_VERSION_1_1: return "http/1.1";
        case CURL_HTTP_VERSION_2_0: return "h2";
        case CURL_HTTP_VERSION_3: return "h3";
        default: return "";
    }
}

// Whether a failure after the request went out comes from a reply that breaks HTTP framing or
// the header limits: the transport gives those the codes of a lost connection, an unsupported
// URL or a lack of memory.
bool brokeFraming(CURLcode code, std::string_view detail, bool inHeader) {
    switch (code) {
        // No status line (taken for HTTP/0.9, which is refused) or a status code out of range.
        case CURLE_UNSUPPORTED_PROTOCOL:
            return detail.find("HTTP/0.9") != std::string_view::npos ||
                   detail.find("in HTTP response") != std::string_view::npos;
        case CURLE_OUT_OF_MEMORY:  // a header line over the transport's limit, with no text of its own
            return inHeader;
        case CURLE_RECV_ERROR:
            for (const std::string_view sign : {"header", "chunk", "status line"}) {
                if (detail.find(sign) != std::string_view::npos) return true;
            }
            return false;
        default:
            return false;
    }
}

using Clock = std::chrono::steady_clock;

// The header fields of the reply being received, collected line by line as they arrive: the
// transport's own field walk costs the square of their number.
class HeaderCollector {
public:
    void line(std::string_view text) {
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
        if (text.starts_with("HTTP/")) {  // a new response (after a redirect or an interim one)
            fields_.clear();
            index_.clear();
            inBlock_ = true;
            ended_ = false;
            return;
        }
        if (!inBlock_) return;  // trailer fields after the body: not part of the response
        if (text.empty()) {
            inBlock_ = false;
            ended_ = true;
            return;
        }
        if (text.front() == ' ' || text.front() == '\t') {  // a folded continuation line
            if (!fields_.empty()) {
                const auto value = trim(text);
                if (!value.empty()) fields_.back().second.append(" ").append(value);
            }
            return;
        }
        const auto colon = text.find(':');
        if (colon == std::string_view::npos) return;
        auto name = text.substr(0, colon);
        while (!name.empty() && (name.back() == ' ' || name.back() == '\t')) name.remove_suffix(1);
        const auto value = trim(text.substr(colon + 1));
        std::string key(name);
        for (auto& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (auto it = index_.find(key); it != index_.end()) {
            fields_[it->second].second.append(", ").append(value);
        } else {
            index_.emplace(std::move(key), fields_.size());
            fields_.emplace_back(std::string(name), std::string(value));
        }
    }
    HTTPHeaders headers() const { return HTTPHeaders::fromDistinctFields(fields_); }
    // True once the header block of the final response has ended.
    bool ended() const noexcept { return ended_; }
    std::optional<std::string> value(const std::string& lowercaseName) const {
        const auto it = index_.find(lowercaseName);
        if (it == index_.end()) return std::nullopt;
        return fields_[it->second].second;
    }

private:
    static std::string_view trim(std::string_view text) {
        const auto first = text.find_first_not_of(" \t");
        if (first == std::string_view::npos) return {};
        return text.substr(first, text.find_last_not_of(" \t") - first + 1);
    }

    std::vector<HTTPHeaders::Field> fields_;
    std::unordered_map<std::string, std::size_t> index_;  // lowercase name to its field
    bool inBlock_ = false;
    bool ended_ = false;
};

// The version of the libcurl that runs, read once the transport is initialized: the transport
// rewrites its version record on every call for it, so it is not asked again on the network thread.
const char* gTransportVersion = "unknown";

// What a transfer's set-up made of the options it gave the transport. A refused option is a
// rule the transfer would go without, and the libcurl that runs may be older than the headers
// it was built against. So a transfer starts only with every option that bounds what is sent
// and where; the few that bound nothing may be refused.
class OptionOutcome {
public:
    // An option the transfer cannot go without: any refusal fails it before it connects.
    void require(CURLcode code, const char* option) noexcept {
        if (code == CURLE_OK) return;
        if (code == CURLE_OUT_OF_MEMORY) {
            outOfMemory_ = true;
        } else if (count_ < refusals_.size()) {
            refusals_[count_++] = Refusal{option, code};
        } else {
            more_ = true;
        }
    }
    // One that bounds nothing and that some libcurl refuses (the quick exit before 7.87.0, the
    // cookie share where cookies are not built in): the transfer goes without it.
    void prefer(CURLcode code) noexcept {
        if (code == CURLE_OUT_OF_MEMORY) outOfMemory_ = true;
    }
    bool outOfMemory() const noexcept { return outOfMemory_; }
    bool refused() const noexcept { return count_ > 0; }
    // Names what was refused and by which libcurl, for the request's error.
    std::string account() const {
        std::string text = "the transport (libcurl ";
        text += gTransportVersion;
        text += ") refused ";
        for (std::size_t i = 0; i < count_; ++i) {
            if (i > 0) text += ", ";
            text += refusals_[i].option;
            text += " (";
            text += curl_easy_strerror(refusals_[i].code);
            text += ')';
        }
        if (more_) text += " and more";
        text += "; the request was not sent";
        return text;
    }

private:
    struct Refusal {
        const char* option = nullptr;
        CURLcode code = CURLE_OK;
    };
    std::array<Refusal, 4> refusals_{};
    std::size_t count_ = 0;
    bool more_ = false;
    bool outOfMemory_ = false;
};

// Only https, also after redirects: nothing is ever sent in the clear. Each rule is given in
// the form the libcurl that runs knows: by name from 7.85.0 on, else as the bit mask that older
// ones know and newer ones still take. Refused in both forms, it fails the transfer.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"  // the bit masks, since 7.85.0
void restrictToHttps(CURL* easy, OptionOutcome& setup) {
    constexpr long kHttpsOnly = CURLPROTO_HTTPS;
    struct Rule {
        CURLoption mask;
        const char* maskName;
#if LIBCURL_VERSION_NUM >= 0x075500
        CURLoption list;  // the protocols by name
        const char* listName;
#endif
    };
    static constexpr Rule kRules[] = {
#if LIBCURL_VERSION_NUM >= 0x075500
        {CURLOPT_PROTOCOLS, "CURLOPT_PROTOCOLS", CURLOPT_PROTOCOLS_STR, "CURLOPT_PROTOCOLS_STR"},
        {CURLOPT_REDIR_PROTOCOLS, "CURLOPT_REDIR_PROTOCOLS", CURLOPT_REDIR_PROTOCOLS_STR, "CURLOPT_REDIR_PROTOCOLS_STR"},
#else
        {CURLOPT_PROTOCOLS, "CURLOPT_PROTOCOLS"},
        {CURLOPT_REDIR_PROTOCOLS, "CURLOPT_REDIR_PROTOCOLS"},
#endif
    };
    for (const Rule& rule : kRules) {
#if LIBCURL_VERSION_NUM >= 0x075500
        const CURLcode byName = curl_easy_setopt(easy, rule.list, "https");
        if (byName == CURLE_OK || byName == CURLE_OUT_OF_MEMORY) {
            setup.require(byName, rule.listName);
            continue;
        }
        const CURLcode byMask = curl_easy_setopt(easy, rule.mask, kHttpsOnly);
        if (byMask != CURLE_OK) setup.require(byName, rule.listName);
        setup.require(byMask, rule.maskName);
#else
        setup.require(curl_easy_setopt(easy, rule.mask, kHttpsOnly), rule.maskName);
#endif
    }
}
#pragma GCC diagnostic pop

// One transfer on the network thread.
struct Transfer {
    std::shared_ptr<Request> request;
    CURL* easy = nullptr;
    curl_slist* headers = nullptr;
    bool paused = false;
    Clock::time_point deadline;
    char errorBuffer[CURL_ERROR_SIZE] = {};
    // A body read while it is sent; null when the body is in the URL request or there is none.
    std::shared_ptr<BodyStream> upload;
    // Made when the first body bytes arrive, and handed to the request then.
    std::shared_ptr<const HTTPURLResponse> response;
    // The redirect hop whose request last went out, -1 before the first. Set on the way out,
    // so a second start of the same hop means the transport wants to send it again.
    long sentHop = -1;
    // Why the transport's attempt to send a request again was refused; empty when it was not.
    std::string resendRefused;
    // The line of transfers this one counts in.
    std::string host;
    // The fields of the latest response, and the decoder of its body once it begins.
    HeaderCollector fields;
    std::unique_ptr<ContentDecoder> decoder;
    // Decoded body bytes handed to the request, and the most it may have.
    std::uint64_t received = 0;
    std::uint64_t maximum = 0;
    // Why a callback stopped the transfer; it decides the outcome.
    std::optional<Error> failure;
    // The names of the cookies its replies set, in order, to bound the session's cookies by.
    std::vector<std::string> cookiesSet;
};

// The name of the cookie a "Set-Cookie" header line sets; none for any other line.
std::optional<std::string_view> setCookieName(std::string_view line) {
    constexpr std::string_view field = "set-cookie:";
    if (line.size() < field.size()) return std::nullopt;
    for (std::size_t i = 0; i < field.size(); ++i) {
        const char c = line[i];
        if ((c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c) != field[i]) return std::nullopt;
    }
    line.remove_prefix(field.size());
    line = line.substr(0, line.find_first_of("=;\r\n"));
    const auto first = line.find_first_not_of(" \t");
    if (first == std::string_view::npos) return std::string_view();
    return line.substr(first, line.find_last_not_of(" \t") - first + 1);
}

// A request waiting for one of its host's transfers to end. Its time limit starts with its
// transfer: waiting here is not part of its own exchange.
struct Waiting {
    std::shared_ptr<Request> request;
};

struct HostLine {
    std::size_t running = 0;
    std::deque<Waiting> waiting;
};

// Scheme, host and port: the requests that may share connections.
std::string hostKey(const Request& request) {
    const auto& urlRequest = request.urlRequest();
    if (!urlRequest) return {};
    const auto& url = urlRequest->url;
    std::string key = url.scheme();
    key += "://";
    for (const char c : url.host()) key += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    key += ':';
    key += url.port() ? std::to_string(*url.port()) : std::string("default");
    return key;
}

// The outcome of a transfer that ended while its request was suspended: it is handed over
// when the request is resumed, cancelled, or reaches its time limit.
struct Parked {
    std::shared_ptr<Request> request;
    std::shared_ptr<const HTTPURLResponse> response;
    std::optional<Error> error;
    Clock::time_point deadline;
};

long redirectCount(CURL* easy) {
    long count = 0;
    curl_easy_getinfo(easy, CURLINFO_REDIRECT_COUNT, &count);
    return count;
}

std::string failingURL(const Request& request) {
    const auto& urlRequest = request.urlRequest();
    return urlRequest ? urlRequest->url.absoluteString() : std::string();
}

Error outOfMemory(const Request& request) {
    return Error(URLError(URLError::unknown, failingURL(request), "not enough memory for the reply"));
}

std::string headerLine(const std::string& name, const std::string& value) {
    // An empty value must be written "Name;": "Name:" would remove the field instead.
    return value.empty() ? name + ";" : name + ": " + value;
}

}  // namespace

void ensureTransportInitialized() {
    static std::once_flag once;
    // A failed start (no memory) throws, so the call that needed it fails and a later one tries
    // again; call_once marks nothing done when its function throws.
    std::call_once(once, [] {
        if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) throw std::bad_alloc();
        gTransportVersion = curl_version_info(CURLVERSION_NOW)->version;
    });
}

struct TransferEngine::Impl {
    std::mutex mutex;
    std::condition_variable parkedChanged;
    std::vector<std::shared_ptr<Request>> commands;  // guarded by mutex
    // Set once exit begins; written before threadProcess is read there, and read after
    // threadProcess is written when the thread starts, so one of the two always sees the other.
    std::atomic<bool> exiting{false};
    // The process the network thread runs in, 0 while none was started; changed only under
    // mutex. Exit reads it without the lock: a forked child has no network thread, and may have
    // inherited the lock held.
    std::atomic<pid_t> threadProcess{0};
    // Whether curl_multi_wakeup can end the thread's sleep; without, the thread sleeps briefly.
    std::atomic<bool> wakeable{true};
    bool threadParked = false;                       // guarded by mutex
    bool inRequestCode = false;                      // guarded by mutex
    std::thread::id threadId;                        // written once at start, under mutex

    // Network thread only.
    CURLM* multi = nullptr;
    std::unordered_map<const Request*, std::unique_ptr<Transfer>> transfers;
    std::unordered_map<const Request*, Parked> parked;
    std::unordered_map<std::string, HostLine> hosts;
    std::unordered_map<const Request*, std::string> inLine;  // waiting requests and their host

    bool startThreadLocked() noexcept;
    void wake() noexcept;
    void run();
    void parkIfExiting();
    void stopForExit();
    class OutsideTransport;
    int expireParked();
    void apply(const std::shared_ptr<Request>& request);
    Transfer* start(const std::shared_ptr<Request>& request, const std::string& host);
    void startWaiting(const std::string& host);
    void leaveLine(const Request* request);
    static void applyPause(Transfer& transfer, bool suspended);
    void finishDone(CURL* easy, CURLcode code);
    std::shared_ptr<Request> release(Transfer* transfer) noexcept;
    /// A step for `request` ran out of memory: whatever the engine holds of it goes, and it ends
    /// with the error made for that, so the rest of the requests go on. Allocates nothing.
    void abandon(const std::shared_ptr<Request>& request) noexcept;
    /// Frees the transport's handle and header list of a transfer that is not in the multi handle.
    static void discard(Transfer& transfer) noexcept;

    static size_t onBody(char* bytes, size_t size, size_t count, void* context);
    static size_t onHeader(char* bytes, size_t size, size_t count, void* context);
    static bool deliverBody(Transfer& transfer, const std::uint8_t* bytes, std::size_t count);
    static size_t onRead(char* buffer, size_t size, size_t count, void* context);
    static int onSeek(void* context, curl_off_t offset, int origin);
    static int onPrerequest(void* context, char* remoteIP, char* localIP, int remotePort, int localPort);
    static int onSocketOptions(void* context, curl_socket_t socket, curlsocktype purpose);
    static bool refuseResend(Transfer& transfer);
    static std::shared_ptr<const HTTPURLResponse> responseOf(const Transfer& transfer);
};

TransferEngine& TransferEngine::shared() {
    static auto* engine = new TransferEngine();  // never destroyed; see the class comment
    return *engine;
}

TransferEngine::TransferEngine() : impl_(new Impl()) {
    // Out of memory here: nothing is kept, and the next call makes the engine again.
    std::unique_ptr<Impl> unfinished(impl_);
    ensureTransportInitialized();
    impl_->multi = curl_multi_init();
    if (impl_->multi == nullptr) throw std::bad_alloc();
    // The transport makes its wake-up pair here and goes on without one when no descriptor is
    // left. The byte this writes only ends the thread's first sleep early.
    impl_->wakeable = curl_multi_wakeup(impl_->multi) == CURLM_OK;
    unfinished.release();
    // The network thread starts with the first request, which fails on its own when no thread
    // can be started; the next request tries again.
    // Exit handlers run in reverse order: this one runs before the TLS layer's own (registered
    // when the transport was initialised, or earlier by the host app), and parks the network
    // thread so it never touches state that those handlers free.
    std::atexit([] { TransferEngine::shared().impl_->stopForExit(); });
}

void TransferEngine::Impl::stopForExit() {
    exiting = true;
    // Not the network thread's process (a forked child, or no thread started): there is nothing
    // to wait for, and the lock may be held by a thread that does not exist here.
    if (threadProcess.load() != ::getpid()) return;
    std::unique_lock lock(mutex);
    const bool started = threadProcess.load() != 0;  // a start under way has ended by now
    lock.unlock();
    if (!started) return;
    wake();
    if (std::this_thread::get_id() == threadId) return;  // exit called from the network thread
    lock.lock();
    // However long the step under way takes (a starved thread can need seconds for a handshake):
    // exit must not free the TLS layer under it. Request code may wait on anything, so exit
    // never waits for that; the thread parks before it touches the transport again.
    parkedChanged.wait(lock, [this] { return threadParked || inRequestCode; });
}

void TransferEngine::Impl::parkIfExiting() {
    std::unique_lock lock(mutex);
    if (!exiting) return;
    threadParked = true;
    parkedChanged.notify_all();
    parkedChanged.wait(lock, [] { return false; });  // until the process ends
}

#if VELKORA_CHECK_LOCK_ORDER
namespace {
std::atomic<void (*)(std::size_t)> transportStepHook{nullptr};
}  // namespace
#endif

// Marks the network thread's time in request code (a request's end, with its observers):
// out of the transport, so exit need not wait for it.
class TransferEngine::Impl::OutsideTransport {
public:
    OutsideTransport() {
        Impl& engine = *TransferEngine::shared().impl_;
        std::lock_guard lock(engine.mutex);
        if (std::this_thread::get_id() != engine.threadId) return;  // a request ended on the caller's thread
        if (engine.inRequestCode) return;                              // nested: the outer one marks it
        engine.inRequestCode = true;
        engine_ = &engine;
        if (engine.exiting) engine.parkedChanged.notify_all();
    }
    ~OutsideTransport() {
        if (engine_ == nullptr) return;
        {
            std::lock_guard lock(engine_->mutex);
            engine_->inRequestCode = false;
        }
        engine_->parkIfExiting();  // exit may have gone on meanwhile
    }
    OutsideTransport(const OutsideTransport&) = delete;
    OutsideTransport& operator=(const OutsideTransport&) = delete;

private:
    Impl* engine_ = nullptr;
};

void TransferEngine::setTransportStepHookForTests([[maybe_unused]] void (*hook)(std::size_t transfersUnderWay)) noexcept {
#if VELKORA_CHECK_LOCK_ORDER
    transportStepHook.store(hook, std::memory_order_release);
#endif
}

void TransferEngine::schedule(std::shared_ptr<Request> request) {
    if (!request) return;
    {
        std::lock_guard lock(impl_->mutex);
        if (impl_->startThreadLocked()) {
            impl_->commands.push_back(std::move(request));
            request = nullptr;
        }
    }
    if (request) {
        // Out of threads: this request fails now rather than wait for a thread that may never come.
        end(*request, nullptr, Error(URLError(URLError::unknown, failingURL(*request), "no network thread could be started")));
        return;
    }
    impl_->wake();
}

void TransferEngine::Impl::wake() noexcept {
    // A wake-up that fails leaves the thread to its brief sleeps from then on.
    if (wakeable && curl_multi_wakeup(multi) != CURLM_OK) wakeable = false;
}

bool TransferEngine::Impl::startThreadLocked() noexcept {
    if (threadProcess.load() != 0) return true;
    threadProcess = ::getpid();
    if (exiting) {  // exit began, and did not see this process as the thread's: it waits for none
        threadProcess = 0;
        return false;
    }
    try {
        std::thread thread([this] { run(); });
        threadId = thread.get_id();
        thread.detach();
        return true;
    } catch (...) {
        threadProcess = 0;
        return false;
    }
}

TransferEngine::Snapshot TransferEngine::snapshot(const Request& request) {
    std::lock_guard lock(request.mutex_);
    return Snapshot{request.state_ == Request::State::finished, request.cancelRequested_,
                    request.state_ == Request::State::suspended};
}

void TransferEngine::expect(Request& request, std::uint64_t bodySize) { request.willReceive(bodySize); }

bool TransferEngine::receive(Request& request, const unsigned char* bytes, std::size_t count) {
    return request.didReceive(bytes, count);
}

std::shared_ptr<BodyStream> TransferEngine::bodyStream(const Request& request) { return request.bodyStream(); }

void TransferEngine::announce(Request& request, const std::shared_ptr<const HTTPURLResponse>& response) {
    request.didReceiveResponse(response);
}

void TransferEngine::end(Request& request, std::shared_ptr<const HTTPURLResponse> response,
                         std::optional<Error> error) {
    Impl::OutsideTransport outside;
    request.endTransfer(std::move(response), std::move(error));
}

void TransferEngine::Impl::run() {
    // A write to a connection the peer closed must give an error, not end the process.
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
    CallbackExecutor::markLibraryThread();

    for (;;) {
        parkIfExiting();
        std::vector<std::shared_ptr<Request>> work;
        {
            std::lock_guard lock(mutex);
            work.swap(commands);
        }
        for (const auto& request : work) {
            try {
                apply(request);
            } catch (...) {
                abandon(request);
            }
        }
        work.clear();

        int running = 0;
        parkIfExiting();
#if VELKORA_CHECK_LOCK_ORDER
        if (auto* hook = transportStepHook.load(std::memory_order_acquire)) hook(transfers.size());
#endif
        curl_multi_perform(multi, &running);
        int left = 0;
        while (CURLMsg* message = curl_multi_info_read(multi, &left)) {
            if (message->msg == CURLMSG_DONE) finishDone(message->easy_handle, message->data.result);  // never throws
        }
        // Returns early for the transport's own timers, socket activity and schedule().
        int wait = 1;  // without memory to expire them now: again shortly
        try {
            wait = expireParked();
        } catch (...) {
        }
        if (!wakeable) wait = std::min(wait, kUnwakeableWaitMilliseconds);
        curl_multi_poll(multi, nullptr, 0, wait, nullptr);
    }
}

int TransferEngine::Impl::expireParked() {
    const auto now = Clock::now();
    auto wait = std::chrono::milliseconds(kIdleWaitMilliseconds);
    std::vector<std::shared_ptr<Request>> expired;
    for (auto it = parked.begin(); it != parked.end();) {
        if (it->second.deadline <= now) {
            expired.push_back(std::move(it->second.request));
            it = parked.erase(it);
        } else {
            wait = std::min(wait, std::chrono::ceil<std::chrono::milliseconds>(it->second.deadline - now));
            ++it;
        }
    }
    for (const auto& request : expired) {
        std::optional<Error> error;
        try {
            error = Error(URLError(URLError::timedOut, request->urlRequest()->url.absoluteString(),
                                   "the time limit ran out while suspended"));
        } catch (...) {
            error = urlErrorWithoutMemory();
        }
        TransferEngine::end(*request, nullptr, std::move(error));
    }
    // Ending requests may have scheduled work; the next poll returns at once if so.
    return static_cast<int>(wait.count());
}

void TransferEngine::Impl::apply(const std::shared_ptr<Request>& request) {
    const auto state = TransferEngine::snapshot(*request);
    if (state.finished) return;
    auto it = transfers.find(request.get());
    Transfer* transfer = it == transfers.end() ? nullptr : it->second.get();
    if (state.cancelled) {
        if (transfer) release(transfer);
        parked.erase(request.get());
        leaveLine(request.get());
        TransferEngine::end(*request, nullptr, Error(URLError(URLError::cancelled)));
        return;
    }
    if (auto held = parked.find(request.get()); held != parked.end()) {
        if (state.suspended) return;
        // Ending it touches nothing of the engine, so the entry goes after.
        TransferEngine::end(*request, std::move(held->second.response), std::move(held->second.error));
        parked.erase(held);
        return;
    }
    if (!transfer) {
        if (inLine.contains(request.get())) return;  // its state is applied when its turn comes
        auto host = hostKey(*request);
        auto& line = hosts[host];
        if (line.running >= kTransfersPerHost) {
            line.waiting.push_back(Waiting{request});
            inLine.emplace(request.get(), std::move(host));
            return;
        }
        transfer = start(request, host);
        if (!transfer) {
            if (line.running == 0 && line.waiting.empty()) hosts.erase(host);
            return;
        }
    }
    applyPause(*transfer, state.suspended);
}

void TransferEngine::Impl::applyPause(Transfer& transfer, bool suspended) {
    // Pausing a transfer that has not begun does not hold; the body callback pauses it then.
    if (suspended != transfer.paused) {
        transfer.paused = suspended;
        curl_easy_pause(transfer.easy, suspended ? CURLPAUSE_ALL : CURLPAUSE_CONT);
    }
}

void TransferEngine::Impl::leaveLine(const Request* request) {
    auto it = inLine.find(request);
    if (it == inLine.end()) return;
    auto& waiting = hosts[it->second].waiting;
    std::erase_if(waiting, [&](const Waiting& entry) { return entry.request.get() == request; });
    inLine.erase(it);
}

void TransferEngine::Impl::startWaiting(const std::string& host) {
    for (;;) {
        auto line = hosts.find(host);
        if (line == hosts.end()) return;
        if (line->second.waiting.empty() || line->second.running >= kTransfersPerHost) {
            if (line->second.running == 0 && line->second.waiting.empty()) hosts.erase(line);
            return;
        }
        Waiting next = std::move(line->second.waiting.front());
        line->second.waiting.pop_front();
        inLine.erase(next.request.get());
        const auto state = TransferEngine::snapshot(*next.request);
        if (state.finished) continue;
        try {
            if (state.cancelled) {
                TransferEngine::end(*next.request, nullptr, Error(URLError(URLError::cancelled)));
                continue;
            }
            if (Transfer* transfer = start(next.request, host)) applyPause(*transfer, state.suspended);
        } catch (...) {
            abandon(next.request);  // the others in line go on
        }
    }
}

void TransferEngine::Impl::discard(Transfer& transfer) noexcept {
    if (transfer.easy != nullptr) curl_easy_cleanup(transfer.easy);
    transfer.easy = nullptr;
    curl_slist_free_all(transfer.headers);
    transfer.headers = nullptr;
}

void TransferEngine::Impl::abandon(const std::shared_ptr<Request>& request) noexcept {
    if (auto it = transfers.find(request.get()); it != transfers.end()) {
        Transfer& transfer = *it->second;
        curl_multi_remove_handle(multi, transfer.easy);
        discard(transfer);
        if (auto line = hosts.find(transfer.host); line != hosts.end() && line->second.running > 0) {
            --line->second.running;
        }
        transfers.erase(it);
    }
    parked.erase(request.get());
    if (auto it = inLine.find(request.get()); it != inLine.end()) {
        if (auto line = hosts.find(it->second); line != hosts.end()) {
            std::erase_if(line->second.waiting, [&](const Waiting& entry) { return entry.request == request; });
        }
        inLine.erase(it);
    }
    TransferEngine::end(*request, nullptr, urlErrorWithoutMemory());
}

Transfer* TransferEngine::Impl::start(const std::shared_ptr<Request>& request, const std::string& host) {
    const auto& urlRequest = request->urlRequest();
    const std::string url = urlRequest ? urlRequest->url.absoluteString() : std::string();
    auto transfer = std::make_unique<Transfer>();
    transfer->request = request;
    transfer->easy = curl_easy_init();
    if (!urlRequest || !transfer->easy) {
        if (transfer->easy) curl_easy_cleanup(transfer->easy);
        TransferEngine::end(*request, nullptr,
                            Error(URLError(URLError::unknown, url, "the transfer could not be set up")));
        return nullptr;
    }
    // Until it is in the multi handle, a step that throws leaves nothing of it behind.
    struct Unfinished {
        Transfer* transfer;
        ~Unfinished() {
            if (transfer != nullptr) discard(*transfer);
        }
    } unfinished{transfer.get()};
    CURL* easy = transfer->easy;
    // An option the transport could not copy for want of memory fails the request as that, not
    // as whatever the missing option would make of it later ("no URL set"); one it refused fails
    // it as a transfer that could not be set up (OptionOutcome).
    OptionOutcome setup;
#define VELKORA_REQUIRE(option, value) setup.require(curl_easy_setopt(easy, option, value), #option)
#define VELKORA_PREFER(option, value) setup.prefer(curl_easy_setopt(easy, option, value))
    const auto& options = request->options();
    const long timeLimit = timeLimitMilliseconds(options.timeLimitSeconds);
    transfer->deadline = Clock::now() + std::chrono::milliseconds(timeLimit);
    transfer->maximum = options.maximumReplyBytes;

    VELKORA_REQUIRE(CURLOPT_URL, url.c_str());
    VELKORA_REQUIRE(CURLOPT_PRIVATE, transfer.get());
    VELKORA_REQUIRE(CURLOPT_ERRORBUFFER, transfer->errorBuffer);
    VELKORA_REQUIRE(CURLOPT_NOSIGNAL, 1L);
#if LIBCURL_VERSION_NUM >= 0x075700
    // A transfer that ends (time limit, cancel) during its name lookup leaves the lookup to end
    // on its own, instead of waiting for it on the network thread: a slow name server would
    // otherwise hold up every other transfer, and exit with them.
    VELKORA_PREFER(CURLOPT_QUICK_EXIT, 1L);  // refused before 7.87.0
#endif
    VELKORA_REQUIRE(CURLOPT_WRITEFUNCTION, &Impl::onBody);
    VELKORA_REQUIRE(CURLOPT_WRITEDATA, transfer.get());
    VELKORA_REQUIRE(CURLOPT_HEADERFUNCTION, &Impl::onHeader);
    VELKORA_REQUIRE(CURLOPT_HEADERDATA, transfer.get());
    VELKORA_REQUIRE(CURLOPT_HTTP_CONTENT_DECODING, 0L);
    // Cookies live in the session's storage, in memory: none is read from or written to a file.
    if (options.cookies) {
        VELKORA_PREFER(CURLOPT_SHARE, options.cookies->handle());
        VELKORA_PREFER(CURLOPT_COOKIEFILE, "");
    }
    restrictToHttps(easy, setup);
    VELKORA_REQUIRE(CURLOPT_FOLLOWLOCATION, 1L);
    VELKORA_REQUIRE(CURLOPT_MAXREDIRS, kMaximumRedirects);
    VELKORA_REQUIRE(CURLOPT_SSL_VERIFYPEER, 1L);
    VELKORA_REQUIRE(CURLOPT_SSL_VERIFYHOST, 2L);
    if (!options.caFile.empty()) VELKORA_REQUIRE(CURLOPT_CAINFO, options.caFile.c_str());
    VELKORA_REQUIRE(CURLOPT_TIMEOUT_MS, timeLimit);
    VELKORA_PREFER(CURLOPT_TCP_KEEPALIVE, 1L);
    // Servers close idle kept-alive connections, and a TLS connection closed that way can still
    // look alive here. Sent on it, a request would be lost (it is never sent twice), so a
    // connection idle for more than two seconds is not used again.
    VELKORA_REQUIRE(CURLOPT_MAXAGE_CONN, 2L);
    VELKORA_REQUIRE(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    // HTTP/1.1 only, never HTTP/2 by ALPN. Over HTTP/2 the transport loses a stream refused by a
    // GOAWAY (its resend needs the rewind refused below) and fails a complete reply followed by
    // RST_STREAM(NO_ERROR); small requests on one kept-alive connection per host gain little
    // from multiplexing.
    VELKORA_REQUIRE(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    // When a reused connection dies before the first reply byte, the transport silently sends
    // the request again on a new one, rewinding the body if need be. The server may have acted
    // on it already, so each request (each redirect hop) goes out at most once and the caller
    // gets the lost connection: whether to try again is the caller's decision. That holds for
    // a GET and an empty POST too, which need no rewind: one rule for every request, since the
    // library cannot tell which of its requests are safe to repeat. A redirect is a new request
    // and still carries the body to the new location.
    VELKORA_REQUIRE(CURLOPT_PREREQFUNCTION, &Impl::onPrerequest);
    VELKORA_REQUIRE(CURLOPT_PREREQDATA, transfer.get());
    // The same check earlier, so that no connection is opened for a request that cannot go out,
    // and a failed connect cannot hide that the connection was lost after the request.
    VELKORA_REQUIRE(CURLOPT_SOCKOPTFUNCTION, &Impl::onSocketOptions);
    VELKORA_REQUIRE(CURLOPT_SOCKOPTDATA, transfer.get());

    // Header fields. Accept-Encoding goes out as given; the body is decoded here, not by the
    // transport, so that a compressed body cut short is a failure.
    const auto& headers = urlRequest->headers;
    bool ok = true;
    auto append = [&](const std::string& line) {
        if (!ok) return;
        curl_slist* next = curl_slist_append(transfer->headers, line.c_str());
        if (next) {
            transfer->headers = next;
        } else {
            ok = false;
        }
    };
    for (const auto& [name, value] : headers) append(headerLine(name, value));
    if (!headers.contains("Expect")) append("Expect:");
    const auto& body = urlRequest->httpBody;
    auto stream = TransferEngine::bodyStream(*request);
    // Without a content type of its own the transport would label a body as a form.
    if ((body || stream) && !headers.contains("Content-Type")) append("Content-Type:");
    if (!ok || setup.outOfMemory()) {
        TransferEngine::end(*request, nullptr, urlErrorWithoutMemory());
        return nullptr;
    }
    VELKORA_REQUIRE(CURLOPT_HTTPHEADER, transfer->headers);

    static const char kEmptyBody[] = "";
    const char* bodyBytes = (body && !body->empty()) ? reinterpret_cast<const char*>(body->data()) : kEmptyBody;
    const auto bodySize = static_cast<curl_off_t>(body ? body->size() : 0);
    const auto method = urlRequest->method;
    if (method == HTTPMethod::head) {
        VELKORA_REQUIRE(CURLOPT_NOBODY, 1L);
    } else if (stream) {
        // Read while it is sent, with its length announced up front.
        transfer->upload = std::move(stream);
        VELKORA_REQUIRE(CURLOPT_POST, 1L);
        VELKORA_REQUIRE(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(transfer->upload->size()));
        VELKORA_REQUIRE(CURLOPT_READFUNCTION, &Impl::onRead);
        VELKORA_REQUIRE(CURLOPT_READDATA, transfer.get());
        VELKORA_REQUIRE(CURLOPT_SEEKFUNCTION, &Impl::onSeek);
        VELKORA_REQUIRE(CURLOPT_SEEKDATA, transfer.get());
        if (method != HTTPMethod::post) {
            const std::string name(rawValue(method));
            VELKORA_REQUIRE(CURLOPT_CUSTOMREQUEST, name.c_str());  // copied by the transport
        }
    } else if (method == HTTPMethod::get && bodySize == 0) {
        VELKORA_REQUIRE(CURLOPT_HTTPGET, 1L);
    } else {
        if (method == HTTPMethod::post || body) {
            // The body lives in the request, which the transfer holds until it ends.
            VELKORA_REQUIRE(CURLOPT_POSTFIELDSIZE_LARGE, bodySize);
            VELKORA_REQUIRE(CURLOPT_POSTFIELDS, bodyBytes);
        }
        if (method != HTTPMethod::post) {
            const std::string name(rawValue(method));
            VELKORA_REQUIRE(CURLOPT_CUSTOMREQUEST, name.c_str());  // copied by the transport
        }
    }

#undef VELKORA_REQUIRE
#undef VELKORA_PREFER
    if (setup.outOfMemory()) {
        TransferEngine::end(*request, nullptr, urlErrorWithoutMemory());
        return nullptr;
    }
    if (setup.refused()) {
        TransferEngine::end(*request, nullptr, Error(URLError(URLError::unknown, url, setup.account())));
        return nullptr;
    }
    Transfer* raw = transfer.get();
    raw->host = host;
    auto& line = hosts[host];
    auto placed = transfers.emplace(request.get(), std::move(transfer)).first;
    if (curl_multi_add_handle(multi, easy) != CURLM_OK) {
        // Its handles go with it, before anything can throw: nothing may read it once erased.
        discard(*raw);
        unfinished.transfer = nullptr;
        transfers.erase(placed);
        TransferEngine::end(*request, nullptr,
                            Error(URLError(URLError::unknown, url, "the transfer could not be started")));
        return nullptr;
    }
    unfinished.transfer = nullptr;
    ++line.running;
    return raw;
}

// No exception may leave a callback: it would unwind through the transport's C frames.
size_t TransferEngine::Impl::onBody(char* bytes, size_t size, size_t count, void* context) {
    auto* transfer = static_cast<Transfer*>(context);
    const size_t total = size * count;
    try {
        if (TransferEngine::snapshot(*transfer->request).suspended) {
            transfer->paused = true;
            return CURL_WRITEFUNC_PAUSE;  // kept by the transport and offered again on resume
        }
        if (!transfer->response) {
            transfer->response = responseOf(*transfer);
            TransferEngine::announce(*transfer->request, transfer->response);
        }
        const auto url = [&] { return failingURL(*transfer->request); };
        if (!transfer->decoder) {
            std::string problem;
            transfer->decoder = ContentDecoder::make(transfer->fields.value("content-encoding").value_or(""), problem);
            if (!transfer->decoder) {
                transfer->failure = Error(URLError(URLError::badServerResponse, url(), problem));
                return 0;
            }
            curl_off_t announced = -1;
            curl_easy_getinfo(transfer->easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced);
            if (transfer->decoder->passesThrough() && announced > 0) {
                TransferEngine::expect(*transfer->request,
                                       std::min<std::uint64_t>(static_cast<std::uint64_t>(announced), transfer->maximum));
            }
        }
        std::string problem;
        const bool ok = transfer->decoder->write(
            reinterpret_cast<const std::uint8_t*>(bytes), total,
            [transfer](const std::uint8_t* decoded, std::size_t length) {
                return deliverBody(*transfer, decoded, length);
            },
            problem);
        if (!ok && !transfer->failure && !problem.empty()) {
            transfer->failure = Error(URLError(URLError::badServerResponse, url(), problem));
        }
        return ok ? total : 0;
    } catch (const std::bad_alloc&) {
        transfer->failure = outOfMemory(*transfer->request);
    } catch (...) {
        transfer->failure = Error(URLError(URLError::unknown, failingURL(*transfer->request),
                                           "the reply's body could not be taken"));
    }
    return 0;
}

bool TransferEngine::Impl::deliverBody(Transfer& transfer, const std::uint8_t* bytes, std::size_t count) {
    // Counted before the bytes are kept, so a reply past the limit never takes more memory.
    if (count > transfer.maximum - std::min(transfer.maximum, transfer.received)) {
        transfer.failure = Error(URLError(URLError::dataLengthExceedsMaximum, failingURL(*transfer.request),
                                          "the reply's body exceeds the limit of " + std::to_string(transfer.maximum) +
                                              " bytes (maximumReplyBytes)"));
        return false;
    }
    transfer.received += count;
    return TransferEngine::receive(*transfer.request, bytes, count);
}

size_t TransferEngine::Impl::onHeader(char* bytes, size_t size, size_t count, void* context) {
    auto* transfer = static_cast<Transfer*>(context);
    const size_t total = size * count;
    try {
        const std::string_view line(bytes, total);
        transfer->fields.line(line);
        if (const auto name = setCookieName(line); name && transfer->request->options().cookies) {
            transfer->cookiesSet.emplace_back(*name);
        }
        return total;
    } catch (const std::bad_alloc&) {
        transfer->failure = outOfMemory(*transfer->request);
    } catch (...) {
        transfer->failure = Error(URLError(URLError::unknown, failingURL(*transfer->request),
                                           "the reply's header could not be taken"));
    }
    return 0;
}

size_t TransferEngine::Impl::onRead(char* buffer, size_t size, size_t count, void* context) {
    auto* transfer = static_cast<Transfer*>(context);
    try {
        if (TransferEngine::snapshot(*transfer->request).suspended) {
            transfer->paused = true;
            return CURL_READFUNC_PAUSE;
        }
        // A body that cannot be read ends the transfer; the request reports the body's own error.
        const auto read = transfer->upload->read(reinterpret_cast<std::uint8_t*>(buffer), size * count);
        return read ? *read : CURL_READFUNC_ABORT;
    } catch (...) {
        transfer->failure = Error(URLError(URLError::unknown, failingURL(*transfer->request),
                                           "the request's body could not be read"));
    }
    return CURL_READFUNC_ABORT;
}

int TransferEngine::Impl::onSeek(void* context, curl_off_t offset, int origin) {
    auto* transfer = static_cast<Transfer*>(context);
    if (origin != SEEK_SET || offset < 0) return CURL_SEEKFUNC_CANTSEEK;
    try {
        return transfer->upload->seek(static_cast<std::uint64_t>(offset)) ? CURL_SEEKFUNC_OK : CURL_SEEKFUNC_FAIL;
    } catch (...) {
        return CURL_SEEKFUNC_FAIL;
    }
}

bool TransferEngine::Impl::refuseResend(Transfer& transfer) {
    if (redirectCount(transfer.easy) != transfer.sentHop) return false;
    // The first error the transport met is still in the buffer: what happened to the connection.
    try {
        transfer.resendRefused = transfer.errorBuffer[0] != '\0' ? transfer.errorBuffer
                                                                : "the connection closed without a reply";
    } catch (...) {
        transfer.resendRefused = "?";  // no memory for the text; still refused
    }
    return true;
}

int TransferEngine::Impl::onPrerequest(void* context, char*, char*, int, int) {
    auto* transfer = static_cast<Transfer*>(context);
    if (refuseResend(*transfer)) return CURL_PREREQFUNC_ABORT;
    transfer->sentHop = redirectCount(transfer->easy);
    return CURL_PREREQFUNC_OK;
}

int TransferEngine::Impl::onSocketOptions(void* context, curl_socket_t, curlsocktype purpose) {
    auto* transfer = static_cast<Transfer*>(context);
    return purpose == CURLSOCKTYPE_IPCXN && refuseResend(*transfer) ? CURL_SOCKOPT_ERROR : CURL_SOCKOPT_OK;
}

std::shared_ptr<const HTTPURLResponse> TransferEngine::Impl::responseOf(const Transfer& transfer) {
    long status = 0;
    curl_easy_getinfo(transfer.easy, CURLINFO_RESPONSE_CODE, &status);
    if (status <= 0) return nullptr;
    const char* effective = nullptr;
    curl_easy_getinfo(transfer.easy, CURLINFO_EFFECTIVE_URL, &effective);
    auto url = effective ? URL::string(effective) : std::nullopt;
    long version = 0;
    curl_easy_getinfo(transfer.easy, CURLINFO_HTTP_VERSION, &version);
    return std::make_shared<HTTPURLResponse>(url ? *url : transfer.request->urlRequest()->url,
                                             static_cast<int>(status), transfer.fields.headers(),
                                             protocolName(version));
}

std::shared_ptr<Request> TransferEngine::Impl::release(Transfer* transfer) noexcept {
    curl_multi_remove_handle(multi, transfer->easy);
    if (const auto& cookies = transfer->request->options().cookies; cookies && !transfer->cookiesSet.empty()) {
        try {
            cookies->bound(transfer->cookiesSet);
        } catch (...) {
            // Bounded on the next reply instead.
        }
    }
    discard(*transfer);
    auto request = std::move(transfer->request);
    const std::string host = std::move(transfer->host);
    transfers.erase(request.get());  // destroys *transfer
    if (auto line = hosts.find(host); line != hosts.end() && line->second.running > 0) --line->second.running;
    startWaiting(host);
    return request;
}

void TransferEngine::Impl::finishDone(CURL* easy, CURLcode code) {
    Transfer* transfer = nullptr;
    curl_easy_getinfo(easy, CURLINFO_PRIVATE, &transfer);
    if (!transfer) return;

    // The response the body bytes were announced with, so the request sees one response.
    std::shared_ptr<const HTTPURLResponse> response;
    std::optional<Error> error;
    try {
        const std::string requestURL = transfer->request->urlRequest()->url.absoluteString();
        try {
            response = transfer->response ? transfer->response : responseOf(*transfer);
        } catch (const std::bad_alloc&) {
            error = outOfMemory(*transfer->request);
        }
        if (transfer->failure) {
            // A callback stopped the transfer: the reply was too large, undecodable, or no memory.
            error = std::move(transfer->failure);
        } else if (error) {
            response = nullptr;
        } else if (!transfer->resendRefused.empty()) {
            // Whatever came of the refusal, the request went out once and its reply never came.
            response = nullptr;
            error = Error(URLError(URLError::networkConnectionLost, requestURL,
                                   transfer->resendRefused + "; the request was not sent again"));
        } else if (code != CURLE_OK) {
            long osErrno = 0;
            curl_easy_getinfo(easy, CURLINFO_OS_ERRNO, &osErrno);
            std::string detail = transfer->errorBuffer[0] != '\0' ? transfer->errorBuffer : curl_easy_strerror(code);
            // Once the request went out, a reply that breaks framing or the header limits is the
            // server's fault, not a lost connection, a bad URL or a lack of memory here.
            const bool framing = transfer->sentHop >= 0 && brokeFraming(code, detail, !transfer->fields.ended());
            const auto kind = framing ? URLError::badServerResponse : urlErrorCode(code, osErrno);
            error = Error(URLError(kind, requestURL, std::move(detail)));
        } else if (!response) {
            error = Error(URLError(URLError::badServerResponse, requestURL, "no HTTP response"));
        } else if (transfer->decoder && !transfer->decoder->complete()) {
            error = Error(URLError(URLError::badServerResponse, requestURL,
                                   "the reply's compressed body ended before its compressed stream did"));
        }
    } catch (...) {
        response = nullptr;
        error = urlErrorWithoutMemory();
    }
    const auto deadline = transfer->deadline;
    auto request = release(transfer);
    const auto state = TransferEngine::snapshot(*request);
    if (state.suspended && !state.cancelled) {
        try {
            parked.emplace(request.get(), Parked{request, std::move(response), std::move(error), deadline});
            return;
        } catch (...) {
            response = nullptr;
            error = urlErrorWithoutMemory();
        }
    }
    TransferEngine::end(*request, std::move(response), std::move(error));
}

}  // namespace velkora::platform
