// The services behind a TLS front as they run in production: nginx, offering HTTP/2 by ALPN,
// compressing replies and closing each connection after a few requests. Every call succeeds,
// every record arrives once, and every exchange is HTTP/1.1, as the client and the front both say.
#include "E2ESupport.hpp"

#include "platform/http/Request.hpp"
#include "support/StubCertificates.hpp"

#include <openssl/pem.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

using namespace e2e;
using namespace velkora;

namespace {

namespace fs = std::filesystem;

// nginx gets this value as `keepalive_requests`, so it closes each connection after its third
// request. expectHTTP11Throughout also expects the largest per-connection request number in the
// log to equal it, so changing it changes the configuration and the check together.
constexpr int kKeepaliveRequests = 3;

/// A port on 127.0.0.1 that nobody listened on a moment ago.
int freeLoopbackPort() {
    // SOCK_CLOEXEC keeps this probe socket out of the nginx child that start() forks later.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    int port = -1;
    // The value-initialised address leaves sin_port at 0, so bind lets the kernel choose a port,
    // and getsockname reads back which one. Closing the socket frees the port again, so another
    // process may take it before nginx binds it; the constructor retries when that happens.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
        port = ntohs(address.sin_port);
    }
    ::close(fd);
    // -1 when socket, bind or getsockname fails; the constructor treats any port <= 0 as no port.
    return port;
}

// Returns the first of the fixed paths that this user may execute, in the order listed. It returns
// an empty string when none exists, and the constructor reports that as a failure.
std::string nginxProgram() {
    for (const char* candidate : {"/usr/sbin/nginx", "/usr/bin/nginx", "/usr/local/sbin/nginx"}) {
        if (::access(candidate, X_OK) == 0) return candidate;
    }
    return {};
}

// A file that cannot be opened yields an empty string, because nothing is copied from the unopened
// buffer. start() relies on this while nginx has not yet written its pid file.
std::string readFile(const fs::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

/// A JSON text as an nginx string literal: single-quoted, its own quotes and backslashes escaped.
std::string nginxString(const std::string& jsonText) {
    // The JSON is parsed and written back with dump(), so text that is not valid JSON fails here.
    // The result is one line, whatever layout the literal had. Example: {"a":"it's"} becomes
    // '{"a":"it\'s"}'.
    std::string quoted = "'";
    for (char c : json::parse(jsonText).dump()) {
        // The backslash goes before the character it escapes.
        if (c == '\'' || c == '\\') quoted += '\\';
        quoted += c;
    }
    return quoted + "'";
}

/// One nginx process in front of the stub services, with a configuration, logs and scratch
/// folders of its own under a temporary folder, run as this user. Two servers, both TLS with
/// the stubs' certificate, HTTP/2 offered by ALPN, gzip on, `keepalive_requests` small:
/// `proxyPort()` passes every request to the stub services; `answerPort()` answers each
/// endpoint from the configuration without reading the request body. Stopped in the destructor.
class NginxFront {
public:
    // When nginx is missing, the constructor returns with pid_ still -1, so running() is false and
    // SetUp stops the test. The certificate does not depend on the ports, so it is written once,
    // before any attempt.
    explicit NginxFront(int upstreamPort) {
        const std::string program = nginxProgram();
        if (program.empty()) {
            ADD_FAILURE() << "nginx is not installed (scripts/setup installs nginx-light)";
            return;
        }
        writeIdentity();
        // Another process may take a free port before nginx binds it: then try other ports.
        for (int attempt = 0; attempt < 5 && pid_ <= 0; ++attempt) {
            // The two ports are probed one after the other and each is released at once. The
            // kernel can therefore hand out the same port twice, and equal ports are skipped to
            // the next attempt.
            proxyPort_ = freeLoopbackPort();
            answerPort_ = freeLoopbackPort();
            if (proxyPort_ <= 0 || answerPort_ <= 0 || proxyPort_ == answerPort_) continue;
            // The configuration is rewritten on each attempt, because the ports are part of it.
            writeConfiguration(upstreamPort);
            // start() returns true only after nginx has written its own pid. On failure it leaves
            // pid_ at -1, which keeps the loop going.
            if (start(program)) return;
            // writeConfiguration removed the old error log, so this text comes from this attempt
            // only. Only an address-in-use error leads to another attempt; any other failure ends
            // them with the log attached.
            const std::string log = readFile(prefix() / "error.log");
            if (log.find("Address already in use") == std::string::npos) {
                ADD_FAILURE() << "nginx did not start:\n" << log;
                return;
            }
        }
        // Reached after five attempts that each lost a port, or found no usable pair.
        if (pid_ <= 0) ADD_FAILURE() << "nginx found no free port";
    }

    // Members are destroyed after the destructor body runs, so nginx is stopped before directory_
    // removes the folder it writes into. Copying is deleted because two copies would both own,
    // signal and reap one pid.
    ~NginxFront() { stop(); }
    NginxFront(const NginxFront&) = delete;
    NginxFront& operator=(const NginxFront&) = delete;

    bool running() const { return pid_ > 0; }
    int proxyPort() const { return proxyPort_; }
    int answerPort() const { return answerPort_; }

    /// The access log's lines for requests that came in on `port`: "PROTOCOL METHOD URI STATUS
    /// CONTENT-ENCODING NTH-REQUEST-OF-ITS-CONNECTION".
    std::vector<std::string> accessLog(int port) const {
        std::vector<std::string> lines;
        std::istringstream log(readFile(prefix() / "access.log"));
        const std::string lead = std::to_string(port) + " ";
        for (std::string line; std::getline(log, line);) {
            if (line.rfind(lead, 0) == 0) lines.push_back(line.substr(lead.size()));
        }
        return lines;
    }

    /// Waits until the access log holds `count` lines for `port` (nginx writes a line once the
    /// reply is out, so the client can be done first); false after 10 s.
    bool waitForLog(int port, std::size_t count) const {
        // The whole log is read again on each 10 ms poll.
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (accessLog(port).size() < count) {
            if (std::chrono::steady_clock::now() >= deadline) return false;
            std::this_thread::sleep_for(10ms);
        }
        return true;
    }

    std::string errorLog() const { return readFile(prefix() / "error.log"); }

private:
    // Every path nginx uses lives under this temporary folder, which lasts as long as the
    // NginxFront.
    const fs::path& prefix() const { return directory_.path(); }

    // Writes the trusted stub identity as PEM. The key is written without a cipher or passphrase,
    // so nginx can load it unattended. Both files are closed whether or not the writes succeeded,
    // and a failure is only recorded, so the constructor still goes on to start nginx.
    void writeIdentity() {
        const auto& identity = velkora::testing::stubIdentity(velkora::testing::StubCertificate::trusted);
        FILE* certificate = std::fopen((prefix() / "certificate.pem").c_str(), "w");
        FILE* key = std::fopen((prefix() / "key.pem").c_str(), "w");
        const bool written = certificate && key && PEM_write_X509(certificate, identity.certificate) == 1 &&
                             PEM_write_PrivateKey(key, identity.key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
        if (certificate) std::fclose(certificate);
        if (key) std::fclose(key);
        if (!written) ADD_FAILURE() << "the front's certificate could not be written";
    }

    // Each *_temp_path directive below points into these folders, so they are created before nginx
    // reads the configuration. The old pid file is removed so start() cannot mistake an earlier
    // attempt's pid for this one's.
    void writeConfiguration(int upstreamPort) const {
        const std::string p = prefix().string();
        for (const char* folder : {"body", "proxy", "fastcgi", "uwsgi", "scgi"}) fs::create_directories(prefix() / folder);
        fs::remove(prefix() / "error.log");
        fs::remove(prefix() / "nginx.pid");
        std::ofstream conf(prefix() / "nginx.conf");
        // With daemon and master_process off, the forked process itself is nginx: it writes
        // nginx.pid and receives stop()'s signals. The log format's fields after the port are the
        // ones expectHTTP11Throughout reads, in order. gzip_min_length 1 and gzip_proxied any make
        // even tiny and proxied JSON replies gzip-encoded. default_type application/json puts the
        // answer server's fixed bodies under gzip_types as well.
        conf << "daemon off;\n"
             << "master_process off;\n"
             << "error_log " << p << "/error.log warn;\n"
             << "pid " << p << "/nginx.pid;\n"
             << "events { worker_connections 512; }\n"
             << "http {\n"
             << "  log_format front '$server_port $server_protocol $request_method $uri $status "
                "$sent_http_content_encoding $connection_requests';\n"
             << "  access_log " << p << "/access.log front;\n"
             << "  client_body_temp_path " << p << "/body;\n"
             << "  proxy_temp_path " << p << "/proxy;\n"
             << "  fastcgi_temp_path " << p << "/fastcgi;\n"
             << "  uwsgi_temp_path " << p << "/uwsgi;\n"
             << "  scgi_temp_path " << p << "/scgi;\n"
             << "  ssl_certificate " << p << "/certificate.pem;\n"
             << "  ssl_certificate_key " << p << "/key.pem;\n"
             << "  keepalive_requests " << kKeepaliveRequests << ";\n"
             << "  gzip on;\n"
             << "  gzip_min_length 1;\n"
             << "  gzip_proxied any;\n"
             << "  gzip_types application/json;\n"
             << "  default_type application/json;\n"
             << "  server {\n"
             << "    listen 127.0.0.1:" << proxyPort_ << " ssl http2;\n"
             << "    location / { proxy_pass https://127.0.0.1:" << upstreamPort << "; }\n"
             << "  }\n"
             << "  server {\n"
             << "    listen 127.0.0.1:" << answerPort_ << " ssl http2;\n"
             << "    location = " << kConfigPath << " { return 200 " << nginxString(R"({"trackSessionPercent":100})")
             << "; }\n"
             << "    location = " << kConnectPath << " { return 200 " << nginxString(kEngagedConnect) << "; }\n"
             << "    location = " << kIncentivePath << " { return 200 " << nginxString(incentiveReply(0)) << "; }\n"
             << "    location / { return 200 '{}'; }\n"
             << "  }\n"
             << "}\n";
    }

    // True once nginx runs and has bound its ports (it writes its pid file after binding).
    bool start(const std::string& program) {
        // argv is built before fork so the child only has to call exec. The pointers stay valid
        // because `arguments` is not touched afterwards. `-e` sends messages from before the
        // configuration is read into the prefix too.
        const std::string p = prefix().string();
        std::vector<std::string> arguments{program, "-p", p + "/", "-c", p + "/nginx.conf", "-e", p + "/error.log"};
        std::vector<char*> argv;
        for (auto& argument : arguments) argv.push_back(argument.data());
        argv.push_back(nullptr);
        // The file is opened for appending, so output from earlier attempts stays. O_CLOEXEC
        // applies only to this descriptor; the dup2 copies in the child lose it, so nginx keeps
        // its stdout and stderr.
        const int output = ::open((prefix() / "output.log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
        // Read before fork, so the child can tell whether the test process died before prctl took
        // effect.
        const pid_t parent = ::getpid();
        const pid_t pid = ::fork();
        if (pid == 0) {
            // Only async-signal-safe calls until exec. Dies with the test process.
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            // PR_SET_PDEATHSIG does not fire for a parent that has already exited, so a changed
            // parent pid means the child must quit by itself.
            if (::getppid() != parent) ::_exit(127);
            // The child inherits the parent's signal mask. Clearing it lets nginx receive SIGTERM
            // from stop().
            sigset_t none;
            ::sigemptyset(&none);
            ::sigprocmask(SIG_SETMASK, &none, nullptr);
            if (output >= 0) {
                ::dup2(output, STDOUT_FILENO);
                ::dup2(output, STDERR_FILENO);
            }
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
        // The child holds its own copies of the descriptor; the parent's copy is no longer needed.
        if (output >= 0) ::close(output);
        if (pid < 0) {
            ADD_FAILURE() << "fork failed";
            return false;
        }
        // Until the deadline, each pass checks whether nginx has exited (waitpid reaps it and
        // start reports failure, as when a port is in use). Otherwise it checks whether the pid
        // file holds exactly this child's pid. A partly written file such as "12" of "1234" does
        // not match, and polling continues.
        pid_ = pid;
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (std::chrono::steady_clock::now() < deadline) {
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                return false;
            }
            std::string written = readFile(prefix() / "nginx.pid");
            if (!written.empty() && std::stol(written) == pid_) return true;
            std::this_thread::sleep_for(10ms);
        }
        // A process that neither exits nor writes its pid within 10 s is stopped, so the next
        // attempt starts clean.
        ADD_FAILURE() << "nginx did not come up within 10 s:\n" << errorLog() << readFile(prefix() / "output.log");
        stop();
        return false;
    }

    // SIGTERM first, with 5 s to exit. After that comes SIGKILL and a blocking waitpid, so the
    // child is always reaped. Setting pid_ to -1 makes later calls, such as the destructor's after
    // a failed start, do nothing.
    void stop() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGTERM);
        const auto deadline = std::chrono::steady_clock::now() + 5s;
        int status = 0;
        while (::waitpid(pid_, &status, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() >= deadline) {
                ::kill(pid_, SIGKILL);
                ::waitpid(pid_, &status, 0);
                break;
            }
            std::this_thread::sleep_for(10ms);
        }
        pid_ = -1;
    }

    velkora::testing::TempDir directory_;
    pid_t pid_ = -1;
    int proxyPort_ = -1;
    int answerPort_ = -1;
};

/// The protocol of every exchange that ended while it was kept: the ALPN name of its
/// response, or what went wrong instead.
class ProtocolRecorder {
public:
    // The observer captures `this`, so it must be removed before the recorder goes away, which the
    // destructor does. Completions may arrive on other threads, so the map is guarded. Each
    // completion counts once under its response's ALPN name, under "(failed: CODE DESCRIPTION)",
    // or under "(no outcome)" when the request is not a DataRequest or has no result.
    ProtocolRecorder() {
        token_ = platform::NotificationCenter::defaultCenter().addObserver(
            platform::RequestNotification::didComplete, [this](const platform::Notification& notification) {
                const auto* request =
                    notification.value<std::shared_ptr<platform::Request>>(platform::RequestNotification::taskKey);
                auto data = request ? std::dynamic_pointer_cast<platform::DataRequest>(*request) : nullptr;
                auto outcome = data ? data->result() : nullptr;
                std::string seen = "(no outcome)";
                if (outcome && outcome->response) {
                    seen = outcome->response->networkProtocolName();
                } else if (outcome && outcome->error) {
                    const auto error = outcome->error->bridged();
                    seen = "(failed: " + std::to_string(error.code()) + " " + error.localizedDescription() + ")";
                }
                std::lock_guard lock(mutex_);
                ++seen_[seen];
            });
    }
    ~ProtocolRecorder() { platform::NotificationCenter::defaultCenter().removeObserver(token_); }

    // Returns a copy, taken under the lock, so callers can iterate while completions keep
    // arriving.
    std::map<std::string, std::size_t> seen() {
        std::lock_guard lock(mutex_);
        return seen_;
    }

private:
    std::mutex mutex_;
    std::map<std::string, std::size_t> seen_;
    platform::NotificationCenter::Token token_;
};

class TLSFront : public ::testing::Test {
protected:
    void SetUp() override {
        // Configured once, straight at the stub services; each test then points every host at its front.
        static const bool configured = [] {
            // The static local runs this once per process, however many tests the fixture has.
            Environment::shared().configure(configuredConfiguration(), nullptr, 100);
            Environment::drain();
            return true;
        }();
        (void)configured;
        // SetUp stops the test here when nginx did not come up, with nginx's own error log as the
        // message.
        ASSERT_TRUE(front_.running()) << front_.errorLog();
        VelkoraSDK::setDelegate(delegate_);
    }
    // Draining first ensures no call is still in flight when the delegate is removed. Hosts are
    // then handed back with useForSettings(), because this test's front stops when the fixture is
    // destroyed.
    void TearDown() override {
        Environment::drain();
        VelkoraSDK::setDelegate(nullptr);
        Environment::shared().services().useForSettings();
    }

    static void pointHostsAt(int port) {
        auto settings = VelkoraSettings::current();
        const std::string host = "127.0.0.1:" + std::to_string(port);
        settings.defaultServer = settings.preproductionServer = settings.defaultTrackingServer = settings.tolvermark =
            host;
        VelkoraSettings::set(settings);
    }

    /// Every exchange was HTTP/1.1, by the client's word and the front's log, and the two saw
    /// the same number of exchanges.
    void expectHTTP11Throughout(ProtocolRecorder& protocols, int port) {
        // The first loop counts the client's exchanges under any name and flags each name other
        // than "http/1.1".
        const auto seen = protocols.seen();
        std::size_t exchanges = 0;
        for (const auto& [name, count] : seen) {
            exchanges += count;
            EXPECT_EQ(name, "http/1.1") << count << " exchanges";
        }
        // Guards against a recorder that saw nothing passing the checks below vacuously.
        EXPECT_GT(exchanges, 0u);
        // nginx writes a log line only after its reply is sent, so the count is awaited before the
        // lines are compared.
        EXPECT_TRUE(front_.waitForLog(port, exchanges)) << front_.accessLog(port).size() << " of " << exchanges;
        const auto log = front_.accessLog(port);
        EXPECT_EQ(log.size(), exchanges);
        std::map<std::string, std::size_t> protocolsLogged;
        int mostOnOneConnection = 0;
        for (const auto& line : log) {
            std::istringstream fields(line);
            std::string protocol, method, uri, status, encoding;
            int nth = 0;
            // The fields are read in the log format's order, after accessLog has stripped the
            // port.
            fields >> protocol >> method >> uri >> status >> encoding >> nth;
            ++protocolsLogged[protocol];
            EXPECT_EQ(status, "200") << line;
            EXPECT_EQ(encoding, "gzip") << line;  // so every reply came through the decoder
            // With keepalive_requests 3, the connections carry requests 1, 2 and 3, and then the
            // front closes them. A maximum of 1 means no connection was reused; a maximum above 3
            // cannot occur.
            mostOnOneConnection = std::max(mostOnOneConnection, nth);
        }
        for (const auto& [name, count] : protocolsLogged) EXPECT_EQ(name, "HTTP/1.1") << count << " requests";
        // Connections were kept alive, and the front closed them after its last request.
        EXPECT_EQ(mostOnOneConnection, kKeepaliveRequests);
    }

    /// Failures by domain and code, "" for successes.
    static std::map<std::string, std::size_t> outcomes(const std::vector<Report>& reports) {
        // Successes count under "" and failures under "DOMAIN CODE DESCRIPTION". Checking that
        // every key is "" then shows each distinct failure with how many calls hit it.
        std::map<std::string, std::size_t> result;
        for (const auto& report : reports) {
            ++result[report.error ? report.error->domain() + " " + std::to_string(report.error->code()) + " " +
                                        report.error->localizedDescription()
                                  : ""];
        }
        return result;
    }

    // Each test constructs its own fixture, so each test gets its own nginx, aimed at the stub
    // services' port.
    NginxFront front_{Environment::shared().services().port()};
    std::shared_ptr<Recorder> delegate_ = std::make_shared<Recorder>();
};

TEST_F(TLSFront, QueuedCallsThroughTheProxyAllSucceedAndArriveOnce) {
    // All 300 calls are queued before any report is awaited, so many exchanges run at once over
    // the front's short-lived connections.
    constexpr int kCalls = 150;
    auto& services = Environment::shared().services();
    // The stub services outlive each test and keep earlier requests, so only requests past these
    // counts belong to this test.
    const std::size_t stubRequestsBefore = services.requests().size();
    const std::size_t incentivesBefore = services.requests(kIncentivePath).size();
    const std::size_t tracksBefore = services.requests(kTrackPath).size();
    ProtocolRecorder protocols;
    pointHostsAt(front_.proxyPort());

    const auto page = VelkoraPageType::cartPage;
    for (int i = 0; i < kCalls; ++i) {
        const std::string id = "front-" + std::to_string(i);
        VelkoraSDK::getIncentive(VelkoraCart("incentive-" + id, {product("a", 1.5, 2.0, 1)}, 1.5, 2.0, 1), page);
        VelkoraSDK::trackItemAddedToCart(page, VelkoraCart("track-" + id, {product("a", 1.5, 2.0, 1)}, 1.5, 2.0, 1),
                                         product("a", 1.5, 2.0, 1));
    }
    // Each loop pass makes two calls, and each call gives one report.
    ASSERT_TRUE(delegate_->waitFor(2 * kCalls, 120s)) << delegate_->count() << " of " << 2 * kCalls << " reports";
    Environment::drain();
    const auto reports = delegate_->takeOnceQuiet(2 * kCalls);
    EXPECT_EQ(reports.size(), static_cast<std::size_t>(2 * kCalls));
    const auto results = outcomes(reports);
    for (const auto& [outcome, count] : results) EXPECT_EQ(outcome, "") << count << " calls";

    // Every record reached the services once.
    std::map<std::string, int> incentives;
    const auto incentiveRequests = services.requests(kIncentivePath);
    // Each id must appear exactly once. A count of 0 means a record was lost; a count of 2 means a
    // request was sent again after it had already reached the services.
    for (std::size_t i = incentivesBefore; i < incentiveRequests.size(); ++i) {
        ++incentives[json::parse(incentiveRequests[i].body)["cart"].value("cartId", "")];
    }
    std::map<std::string, int> itemsAdded;
    const auto trackRequests = services.requests(kTrackPath);
    for (std::size_t i = tracksBefore; i < trackRequests.size(); ++i) {
        const auto body = json::parse(trackRequests[i].body);
        if (body.value("event_type", "") == "ItemAdded") ++itemsAdded[body.value("cart_id", "")];
    }
    EXPECT_EQ(incentives.size(), static_cast<std::size_t>(kCalls));
    EXPECT_EQ(itemsAdded.size(), static_cast<std::size_t>(kCalls));
    for (int i = 0; i < kCalls; ++i) {
        const std::string id = "front-" + std::to_string(i);
        EXPECT_EQ(incentives["incentive-" + id], 1) << id;
        EXPECT_EQ(itemsAdded["track-" + id], 1) << id;
    }

    // Each forwarded request appears once in the proxy server's log. Equal counts mean nothing
    // reached the services except through the front, and nothing was lost or repeated on the way.
    expectHTTP11Throughout(protocols, front_.proxyPort());
    // Whatever went through the front reached the services, once.
    EXPECT_EQ(services.requests().size() - stubRequestsBefore, front_.accessLog(front_.proxyPort()).size());
}

TEST_F(TLSFront, CallsInARowAnsweredByTheFrontItselfAllSucceed) {
    // Calls run one at a time, each awaited before the next. The answer server replies with fixed
    // bodies, so every call succeeds whatever it sent. Connections closed by the front after their
    // third request meet the next call.
    constexpr int kCalls = 300;
    ProtocolRecorder protocols;
    pointHostsAt(front_.answerPort());

    const auto page = VelkoraPageType::cartPage;
    std::map<std::string, std::size_t> results;
    for (int i = 0; i < kCalls; ++i) {
        const VelkoraCart cart("own-" + std::to_string(i), {product("a", 1.5, 2.0, 1)}, 1.5, 2.0, 1);
        if (i % 2 == 0) {
            VelkoraSDK::getIncentive(cart, page);
        } else {
            VelkoraSDK::trackItemAddedToCart(page, cart, product("a", 1.5, 2.0, 1));
        }
        // waitFor(1) with no deadline argument uses Recorder's default.
        ASSERT_TRUE(delegate_->waitFor(1)) << "call " << i << " was not answered";
        const auto report = delegate_->take();
        // outcomes() of one call's reports, added into the running totals.
        for (const auto& [outcome, count] : outcomes(report)) results[outcome] += count;
    }
    for (const auto& [outcome, count] : results) EXPECT_EQ(outcome, "") << count << " of " << kCalls << " calls";

    // Drained before the protocol check, so every completion has been counted by the recorder.
    Environment::drain();
    expectHTTP11Throughout(protocols, front_.answerPort());
}

}  // namespace
