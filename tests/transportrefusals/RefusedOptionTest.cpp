// A libcurl at run time that refuses options the library's headers have. This program replaces
// curl_easy_setopt: an option the test names is refused with the code an older or smaller libcurl
// gives, as 7.80 to 7.84 refuse the protocol lists by name; every other option goes on to the
// real one. What must hold: nothing but https goes out, and a transfer that lost a rule never
// connects.

#include "platform/http/HttpTestHelpers.hpp"
#include "platform/http/ParameterEncoding.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <curl/curl.h>

#include <arpa/inet.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdarg>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// The protocol rule's bit masks are named here as the library names them for an older libcurl.
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

namespace {

struct Refusals {
    std::mutex mutex;
    std::map<CURLoption, CURLcode> refused;
    int made = 0;  // refusals given so far: proof that the library's calls come here
};

Refusals& refusals() {
    static auto* shared = new Refusals();  // never destroyed: the network thread outlives the tests
    return *shared;
}

using SetOption = CURLcode (*)(CURL*, CURLoption, ...);

}  // namespace

// The parentheses keep the headers' type-checking macro of the same name out.
extern "C" CURLcode(curl_easy_setopt)(CURL* easy, CURLoption option, ...) {
    {
        auto& shared = refusals();
        std::lock_guard lock(shared.mutex);
        if (auto it = shared.refused.find(option); it != shared.refused.end()) {
            ++shared.made;
            return it->second;
        }
    }
    static const auto next = reinterpret_cast<SetOption>(::dlsym(RTLD_NEXT, "curl_easy_setopt"));
    // One argument, of the kind the option's number says.
    va_list arguments;
    va_start(arguments, option);
    CURLcode code;
    if (option < CURLOPTTYPE_OBJECTPOINT) {
        code = next(easy, option, va_arg(arguments, long));
    } else if (option >= CURLOPTTYPE_OFF_T && option < CURLOPTTYPE_BLOB) {
        code = next(easy, option, va_arg(arguments, curl_off_t));
    } else {
        code = next(easy, option, va_arg(arguments, void*));  // data, function or blob pointer
    }
    va_end(arguments);
    return code;
}

namespace velkora::testing {
namespace {

using platform::DataResponse;
using platform::HTTPMethod;
using platform::JSONEncoding;
using platform::Session;
using platform::URLError;
using platform::URLString;

/// A plain TCP listener on 127.0.0.1 that answers whatever connects with an HTTP reply, in the
/// clear, and counts the connections: the place a request must never reach.
class PlainListener {
public:
    PlainListener() {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), length) != 0 || ::listen(fd_, 16) != 0 ||
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0 || ::pipe2(stop_, O_CLOEXEC) != 0) {
            ADD_FAILURE() << "no listener";
            return;
        }
        port_ = ntohs(address.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    ~PlainListener() {
        if (thread_.joinable()) {
            (void)!::write(stop_[1], "x", 1);
            thread_.join();
        }
        for (const int fd : {fd_, stop_[0], stop_[1]}) {
            if (fd >= 0) ::close(fd);
        }
    }
    PlainListener(const PlainListener&) = delete;
    PlainListener& operator=(const PlainListener&) = delete;

    std::string url(const std::string& scheme, const std::string& path) const {
        return scheme + "://127.0.0.1:" + std::to_string(port_) + path;
    }

    /// Connections made so far: those served and those still waiting to be taken. A connection
    /// is counted as it is taken, under the lock this holds, so none is missed.
    int connections() {
        std::lock_guard lock(mutex_);
        while (true) {
            const int connection = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (connection < 0) break;
            ++connections_;
            ::close(connection);
        }
        return connections_;
    }

private:
    void serve() {
        while (true) {
            pollfd fds[2] = {{fd_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
            if (::poll(fds, 2, -1) < 0) continue;
            if (fds[1].revents != 0) return;
            int connection;
            {
                std::lock_guard lock(mutex_);
                connection = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
                if (connection < 0) continue;
                ++connections_;
            }
            static constexpr char kReply[] = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nConnection: close\r\n\r\nplain";
            (void)!::write(connection, kReply, sizeof kReply - 1);
            ::shutdown(connection, SHUT_WR);
            // Takes what the client sends until it closes, so that it reads the reply.
            char bytes[4096];
            pollfd readable{connection, POLLIN, 0};
            while (::poll(&readable, 1, 2000) > 0 && ::read(connection, bytes, sizeof bytes) > 0) {
            }
            ::close(connection);
        }
    }

    int fd_ = -1;
    int stop_[2] = {-1, -1};
    int port_ = 0;
    std::mutex mutex_;
    int connections_ = 0;
    std::thread thread_;
};

/// The transport refuses `options` (with the code given) while this lives.
class ScopedRefusals {
public:
    explicit ScopedRefusals(std::map<CURLoption, CURLcode> options) {
        auto& shared = refusals();
        std::lock_guard lock(shared.mutex);
        shared.refused = std::move(options);
        shared.made = 0;
    }
    ~ScopedRefusals() {
        auto& shared = refusals();
        std::lock_guard lock(shared.mutex);
        shared.refused.clear();
    }
    ScopedRefusals(const ScopedRefusals&) = delete;
    ScopedRefusals& operator=(const ScopedRefusals&) = delete;

    int made() const {
        auto& shared = refusals();
        std::lock_guard lock(shared.mutex);
        return shared.made;
    }
};

std::string detailOf(const DataResponse& response) {
    if (!response.error) return {};
    const auto* error = response.error->as<URLError>();
    return error ? error->detail() : std::string();
}

std::string describe(const DataResponse& response) {
    if (!response.error) return "success";
    return response.error->bridged().localizedDescription() + " " + detailOf(response);
}

// What libcurl 7.80 to 7.84 refuse of what the library sets when built against newer headers:
// the protocol lists by name (7.85) and the quick exit (7.87).
std::map<CURLoption, CURLcode> olderTransport() {
    std::map<CURLoption, CURLcode> refused;
#if LIBCURL_VERSION_NUM >= 0x075500
    refused.emplace(CURLOPT_PROTOCOLS_STR, CURLE_UNKNOWN_OPTION);
    refused.emplace(CURLOPT_REDIR_PROTOCOLS_STR, CURLE_UNKNOWN_OPTION);
#endif
#if LIBCURL_VERSION_NUM >= 0x075700
    refused.emplace(CURLOPT_QUICK_EXIT, CURLE_UNKNOWN_OPTION);
#endif
    return refused;
}

#define VELKORA_SKIP_WITHOUT_NEWER_HEADERS()                                                          \
    if (LIBCURL_VERSION_NUM < 0x075500)                                                               \
    GTEST_SKIP() << "built against libcurl headers before 7.85, which set the protocol rule only in " \
                    "the form every libcurl knows"

// Both forms of one protocol rule, as the headers have them, refused.
struct RuleRefused {
    std::map<CURLoption, CURLcode> refused;
    std::vector<std::string> named;
};

RuleRefused everyFormRefused(bool redirects) {
    RuleRefused rule;
    rule.refused.emplace(redirects ? CURLOPT_REDIR_PROTOCOLS : CURLOPT_PROTOCOLS, CURLE_UNKNOWN_OPTION);
    rule.named.push_back(redirects ? "CURLOPT_REDIR_PROTOCOLS" : "CURLOPT_PROTOCOLS");
#if LIBCURL_VERSION_NUM >= 0x075500
    rule.refused.emplace(redirects ? CURLOPT_REDIR_PROTOCOLS_STR : CURLOPT_PROTOCOLS_STR, CURLE_UNKNOWN_OPTION);
    rule.named.push_back(redirects ? "CURLOPT_REDIR_PROTOCOLS_STR" : "CURLOPT_PROTOCOLS_STR");
#endif
    return rule;
}

class RefusedOptionTest : public StubSessionTest {
protected:
    DataResponse post(Session& session, const std::string& url) {
        return awaitResponse(session.request(URLString(url), HTTPMethod::post, nlohmann::json{{"secret", "card 4111"}},
                                             *JSONEncoding::shared()),
                             queue_);
    }

    PlainListener plain_;
};

// Told the protocol rule in the form it knows, a libcurl older than the headers sends https as
// before and nothing else: no connection is made for anything but https.
TEST_F(RefusedOptionTest, AnOlderTransportSendsHttpsAndNothingElse) {
    VELKORA_SKIP_WITHOUT_NEWER_HEADERS();
    services_.reply("/ok", StubReply::json(200, R"({"ok":true})"));
    services_.reply("/new", StubReply::json(200, R"({"moved":true})"));
    services_.reply("/moved", StubReply::redirect(302, services_.url("/new")));
    services_.reply("/kept", StubReply::redirect(307, services_.url("/new")));
    services_.reply("/to-http", StubReply::redirect(301, plain_.url("http", "/in-the-clear")));
    services_.reply("/to-http-with-body", StubReply::redirect(307, plain_.url("http", "/in-the-clear")));
    services_.reply("/to-ftp", StubReply::redirect(302, plain_.url("ftp", "/file")));
    ScopedRefusals older(olderTransport());
    Session session;

    const auto direct = post(session, services_.url("/ok"));
    ASSERT_FALSE(direct.error.has_value()) << describe(direct);
    EXPECT_EQ(direct.response->statusCode(), 200);
    EXPECT_EQ(text(*direct.data), R"({"ok":true})");
    const auto moved = awaitResponse(session.request(URLString(services_.url("/moved"))), queue_);
    ASSERT_FALSE(moved.error.has_value()) << describe(moved);
    EXPECT_EQ(moved.response->url().absoluteString(), services_.url("/new"));
    const auto kept = post(session, services_.url("/kept"));
    ASSERT_FALSE(kept.error.has_value()) << describe(kept);
    const auto arrived = services_.requests("/new");
    ASSERT_EQ(arrived.size(), 2u);
    EXPECT_EQ(arrived.back().method, "POST");
    EXPECT_EQ(arrived.back().body, R"({"secret":"card 4111"})");

    for (const auto& url : {plain_.url("http", "/in-the-clear"), services_.url("/to-http"),
                            services_.url("/to-http-with-body"), services_.url("/to-ftp")}) {
        SCOPED_TRACE(url);
        const auto response = post(session, url);
        EXPECT_EQ(urlErrorCode(response), URLError::unsupportedURL) << describe(response);
    }
    EXPECT_EQ(plain_.connections(), 0);
    EXPECT_GT(older.made(), 0);  // the refusals were in force
}

// With the rule refused in every form the transport knows, and with any other option that bounds
// what is sent and where, however it is refused: the request fails before it connects, and says
// what was refused.
TEST_F(RefusedOptionTest, ATransferThatLostARuleNeverConnects) {
    RuleRefused bothRules = everyFormRefused(false);
    for (const auto& [option, code] : everyFormRefused(true).refused) bothRules.refused.emplace(option, code);
    bothRules.named = {"CURLOPT_PROTOCOLS", "CURLOPT_REDIR_PROTOCOLS"};
    const std::vector<RuleRefused> cases = {
        everyFormRefused(false),
        everyFormRefused(true),
        bothRules,
        {{{CURLOPT_SSL_VERIFYPEER, CURLE_UNKNOWN_OPTION}}, {"CURLOPT_SSL_VERIFYPEER"}},
        {{{CURLOPT_SSL_VERIFYHOST, CURLE_NOT_BUILT_IN}}, {"CURLOPT_SSL_VERIFYHOST"}},
        {{{CURLOPT_CAINFO, CURLE_NOT_BUILT_IN}}, {"CURLOPT_CAINFO"}},
        {{{CURLOPT_PREREQFUNCTION, CURLE_UNKNOWN_OPTION}}, {"CURLOPT_PREREQFUNCTION"}},
        {{{CURLOPT_SOCKOPTFUNCTION, CURLE_UNKNOWN_OPTION}}, {"CURLOPT_SOCKOPTFUNCTION"}},
        {{{CURLOPT_MAXAGE_CONN, CURLE_UNKNOWN_OPTION}}, {"CURLOPT_MAXAGE_CONN"}},
        {{{CURLOPT_HTTP_VERSION, CURLE_UNSUPPORTED_PROTOCOL}}, {"CURLOPT_HTTP_VERSION"}},
        {{{CURLOPT_TIMEOUT_MS, CURLE_BAD_FUNCTION_ARGUMENT}}, {"CURLOPT_TIMEOUT_MS"}},
        {{{CURLOPT_WRITEFUNCTION, CURLE_UNKNOWN_OPTION}}, {"CURLOPT_WRITEFUNCTION"}},
        {{{CURLOPT_HEADERFUNCTION, CURLE_UNKNOWN_OPTION}}, {"CURLOPT_HEADERFUNCTION"}},
        {{{CURLOPT_HTTP_CONTENT_DECODING, CURLE_UNKNOWN_OPTION}}, {"CURLOPT_HTTP_CONTENT_DECODING"}},
        {{{CURLOPT_MAXREDIRS, CURLE_BAD_FUNCTION_ARGUMENT}}, {"CURLOPT_MAXREDIRS"}},
        {{{CURLOPT_POSTFIELDS, CURLE_BAD_FUNCTION_ARGUMENT}}, {"CURLOPT_POSTFIELDS"}},
    };
    Session session;
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.named.front());
        ScopedRefusals refused(testCase.refused);
        for (const auto& url : {plain_.url("https", "/"), plain_.url("http", "/")}) {
            SCOPED_TRACE(url);
            const auto response = post(session, url);
            EXPECT_EQ(urlErrorCode(response), URLError::unknown) << describe(response);
            const auto detail = detailOf(response);
            for (const auto& name : testCase.named) EXPECT_NE(detail.find(name), std::string::npos) << detail;
            EXPECT_NE(detail.find(curl_version_info(CURLVERSION_NOW)->version), std::string::npos) << detail;
        }
        EXPECT_GT(refused.made(), 0);
    }
    EXPECT_EQ(plain_.connections(), 0);
}

}  // namespace
}  // namespace velkora::testing
