// Replies of a hostile or broken service: each ends in its own exact error, the request went
// out once, and the session goes on working.

#include "platform/http_transfers/TransferTestHelpers.hpp"
#include "support/Compression.hpp"
#include "support/RawRequestRecorder.hpp"

#include <velkora/VelkoraSettings.hpp>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <functional>
#include <future>

namespace velkora::testing {
namespace {

using platform::HTTPMethod;
using platform::URLError;
using platform::URLString;

constexpr std::uint64_t kCap = 64 * 1024;

// A body of `count` bytes that compresses poorly, so only its decoded size matters.
std::string body(std::size_t count) { return pattern(count, 11); }

// The first half of a valid gzip stream.
std::string halfGzip() {
    const auto whole = gzipCompressed(pattern(4000, 3));
    return whole.substr(0, whole.size() / 2);
}

// `count` header lines of `valueSize` bytes each, with distinct names of three characters.
StubReply manyHeaders(std::size_t count, std::size_t valueSize) {
    StubReply reply = StubReply::json(200, R"({"many":true})");
    const char* digits = "0123456789abcdefghijklmnopqrstuvwxyz";
    for (std::size_t i = 0; i < count; ++i) {
        std::string name = {digits[i / 1296 % 36], digits[i / 36 % 36], digits[i % 36]};
        reply.withHeader(name, std::string(valueSize, 'v'));
    }
    return reply;
}

struct Expected {
    std::string domain;
    std::int64_t code = 0;  // 0: success with status 200
};

Expected of(const std::optional<platform::Error>& error) {
    if (!error) return {};
    const auto object = error->bridged();
    return {object.domain(), object.code()};
}

class HostileReplyTest : public TransferTest {
protected:
    HostileReplyTest() {
        services_.reply("/ok", StubReply::json(200, R"({"ok":true})"));
    }

    // The next request of the same session is answered as usual.
    void expectSessionStillWorks() {
        auto next = awaitResponse(session_->request(URLString(services_.url("/ok"))), queue_);
        EXPECT_FALSE(next.error.has_value()) << next.error->bridged().localizedDescription();
        ASSERT_TRUE(next.data.has_value());
        EXPECT_EQ(text(*next.data), R"({"ok":true})");
    }
};

TEST_F(HostileReplyTest, EveryMisbehavingReplyEndsInItsOwnErrorAndTheSessionGoesOn) {
    struct Row {
        const char* name;
        StubReply reply;
        std::uint64_t cap;  // 0: the default
        Expected expected;
        std::size_t bodySize = 0;  // of a success
    };
    const Expected tooLarge{"NSURLErrorDomain", -1103};
    const Expected badResponse{"NSURLErrorDomain", -1011};
    std::vector<Row> rows;
    rows.push_back({"endless chunked body", StubReply::endless(std::string(16 * 1024, 'e')), 0, tooLarge});
    rows.push_back({"gzip bomb of 2 GiB", StubReply::encoded(200, gzipBomb(2048), "gzip"), 0, tooLarge});
    rows.push_back({"body one byte over the cap", StubReply::text(200, body(kCap + 1)), kCap, tooLarge});
    rows.push_back({"body exactly at the cap", StubReply::text(200, body(kCap)), kCap, {}, kCap});
    rows.push_back({"gzip body that decodes to one byte over the cap",
                    StubReply::encoded(200, gzipCompressed(std::string(kCap + 1, 'z')), "gzip"), kCap, tooLarge});
    rows.push_back({"truncated gzip body", StubReply::encoded(200, halfGzip(), "gzip"), 0, badResponse});
    rows.push_back({"gzip body with garbage after its last member",
                    StubReply::encoded(200, gzipMembers(pattern(4000, 3), 2) + "garbage", "gzip"), 0, badResponse});
    rows.push_back({"gzip body whose second member is cut short",
                    StubReply::encoded(200, gzipCompressed(pattern(4000, 3)) + halfGzip(), "gzip"), 0, badResponse});
    rows.push_back({"5,000 header lines of 1 KB", manyHeaders(5000, 1024), 0, badResponse});
    rows.push_back({"one header of 200 KB", StubReply::json(200, "{}").withHeader("X-Big", std::string(200 * 1024, 'b')),
                    0, badResponse});
    rows.push_back({"unknown content coding", StubReply::encoded(200, "abc", "br"), 0, badResponse});

    for (auto& row : rows) {
        SCOPED_TRACE(row.name);
        settings_.update([&](VelkoraSettings& s) { s.maximumReplyBytes = row.cap; });
        const std::string path = "/hostile/" + std::to_string(&row - rows.data());
        services_.reply(path, row.reply);
        auto outcome = awaitResponse(session_->request(URLString(services_.url(path))), queue_);
        const auto got = of(outcome.error);
        EXPECT_EQ(got.domain, row.expected.domain);
        EXPECT_EQ(got.code, row.expected.code)
            << (outcome.error ? outcome.error->bridged().localizedDescription() + " / " +
                                    outcome.error->bridged().userInfo().at(platform::NSDebugDescriptionErrorKey)
                              : std::string("no error"));
        if (row.expected.code == -1103) {
            EXPECT_NE(outcome.error->bridged().userInfo().at(platform::NSDebugDescriptionErrorKey).find(
                          std::to_string(row.cap ? row.cap : VelkoraSettings().maximumReplyBytes)),
                      std::string::npos)
                << "the message names the cap";
        }
        if (row.expected.code == 0) {
            ASSERT_TRUE(outcome.data.has_value());
            EXPECT_EQ(outcome.data->size(), row.bodySize);
        }
        EXPECT_EQ(services_.requests(path).size(), 1u);
        expectSessionStillWorks();
    }
}

// The reply size limit and the check of compressed bodies hold for downloads and uploads too.
TEST_F(HostileReplyTest, DownloadsAndUploadsMeetTheSameLimitsAndChecks) {
    settings_.update([](VelkoraSettings& s) { s.maximumReplyBytes = kCap; });
    services_.reply("/over", StubReply::text(200, body(kCap + 1)));
    services_.reply("/endless", StubReply::endless(std::string(4096, 'e')));
    services_.reply("/half", StubReply::encoded(200, halfGzip(), "gzip"));
    const auto whole = pattern(4000, 3);
    services_.reply("/whole", StubReply::encoded(200, gzipCompressed(whole), "gzip"));
    const auto target = files_.path() / "file.bin";
    auto to = [&](const platform::HTTPURLResponse&) { return platform::DownloadDestination{target, {true, true}}; };

    for (const char* path : {"/over", "/endless", "/half"}) {
        SCOPED_TRACE(path);
        const std::int64_t expected = std::string(path) == "/half" ? -1011 : -1103;
        auto download = awaitDownload(session_->download(URLString(services_.url(path)), HTTPMethod::get, {}, to));
        EXPECT_EQ(urlCode(download.error), expected);
        EXPECT_FALSE(download.fileURL.has_value());
        EXPECT_FALSE(fs::exists(target));
        auto upload = awaitUpload(session_->upload(data("payload"), URLString(services_.url(path))));
        EXPECT_EQ(urlCode(upload.error), expected);
        EXPECT_EQ(services_.requests(path).size(), 2u);
    }
    // A whole compressed body arrives decoded, in the file and in the upload's reply.
    auto download = awaitDownload(session_->download(URLString(services_.url("/whole")), HTTPMethod::get, {}, to));
    ASSERT_FALSE(download.error.has_value()) << download.error->bridged().localizedDescription();
    EXPECT_EQ(readFile(target), whole);
    auto upload = awaitUpload(session_->upload(data("payload"), URLString(services_.url("/whole"))));
    ASSERT_FALSE(upload.error.has_value());
    EXPECT_EQ(text(*upload.data), whole);
    expectSessionStillWorks();
}

// The content codings the client announces are decoded, alone and chained, in either framing
// of "deflate", a gzip body in one member or several; the bytes go to the caller as the
// service meant them.
TEST_F(HostileReplyTest, CompressedRepliesArriveDecoded) {
    const auto original = pattern(50000, 5);
    const struct {
        const char* coding;
        std::string bytes;
    } rows[] = {
        {"gzip", gzipCompressed(original)},
        {"x-gzip", gzipCompressed(original)},
        {"gzip", gzipMembers(original, 2)},
        {"gzip", gzipMembers(original, 3)},
        {"deflate, gzip", gzipMembers(deflateCompressed(original, true), 3)},
        {"deflate", deflateCompressed(original, true)},
        {"deflate", deflateCompressed(original, false)},
        {"deflate, gzip", gzipCompressed(deflateCompressed(original, true))},
        {"identity", original},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.coding);
        services_.reply("/coded", StubReply::encoded(200, row.bytes, row.coding));
        auto outcome = awaitResponse(session_->request(URLString(services_.url("/coded"))), queue_);
        ASSERT_FALSE(outcome.error.has_value()) << outcome.error->bridged().localizedDescription();
        EXPECT_TRUE(text(*outcome.data) == original);
        EXPECT_EQ(services_.requests("/coded").back().header("Accept-Encoding"), "gzip;q=1.0, deflate;q=0.5");
    }
}

// 37,000 short header lines (under the transport's 300 KB limit) are read in linear time, so
// the one network thread is not held up: both the reply and the unrelated request beside it
// end within their time limit, which the transport cannot enforce while a callback holds the
// thread. (Read in quadratic time, the lines held it for over 15 s.) The bound is the
// requests' own limit plus slack, not a speed figure.
TEST_F(HostileReplyTest, ManyHeaderLinesDoNotStallTheNetworkThread) {
    constexpr auto kLimit = std::chrono::seconds(8);
    settings_.update([&](VelkoraSettings& s) { s.requestTimeLimitSeconds = kLimit.count(); });
    services_.reply("/many", manyHeaders(37000, 1));
    services_.reply("/unrelated", StubReply::json(200, R"({"unrelated":true})").after(std::chrono::milliseconds(200)));
    const auto sent = std::chrono::steady_clock::now();
    auto many = session_->request(URLString(services_.url("/many")));
    auto unrelated = session_->request(URLString(services_.url("/unrelated")));
    const auto manyOutcome = awaitResponse(many, queue_);
    const auto unrelatedOutcome = awaitResponse(unrelated, queue_);
    EXPECT_LT(std::chrono::steady_clock::now() - sent, kLimit + std::chrono::seconds(2))
        << "the requests ended long after their time limit";
    ASSERT_FALSE(manyOutcome.error.has_value())
        << manyOutcome.error->bridged().userInfo().at(platform::NSDebugDescriptionErrorKey);
    ASSERT_TRUE(manyOutcome.response);
    EXPECT_GE(manyOutcome.response->allHeaderFields().size(), 37000u);
    EXPECT_EQ(manyOutcome.response->allHeaderFields().value("0a0"), "v");
    EXPECT_EQ(text(*manyOutcome.data), R"({"many":true})");
    EXPECT_FALSE(unrelatedOutcome.error.has_value())
        << unrelatedOutcome.error->bridged().userInfo().at(platform::NSDebugDescriptionErrorKey);
    EXPECT_EQ(services_.requests("/many").size(), 1u);
    EXPECT_EQ(services_.requests("/unrelated").size(), 1u);
    expectSessionStillWorks();
}

// Replies that break HTTP framing, sent byte for byte.
TEST_F(HostileReplyTest, BrokenFramingIsABadServerResponse) {
    RawRequestRecorder raw;
    const std::vector<std::pair<const char*, std::string>> rows = {
        {"status line of digits", "99999999999999999999\r\n\r\n"},
        {"status code of twenty digits", "HTTP/1.1 99999999999999999999 OK\r\nContent-Length: 0\r\n\r\n"},
        {"chunk size that is not a number",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nabc\r\n0\r\n\r\n"},
    };
    for (const auto& [name, bytes] : rows) {
        SCOPED_TRACE(name);
        raw.replyRaw(bytes);
        const auto before = raw.requests().size();
        auto outcome = awaitResponse(session_->request(URLString(raw.url("/framing"))), queue_);
        const auto got = of(outcome.error);
        EXPECT_EQ(got.domain, "NSURLErrorDomain");
        EXPECT_EQ(got.code, -1011) << (outcome.error ? outcome.error->bridged().userInfo().at(
                                                           platform::NSDebugDescriptionErrorKey)
                                                     : std::string("no error"));
        EXPECT_EQ(raw.requests().size(), before + 1);
        raw.reply(200, "fine");
        auto next = awaitResponse(session_->request(URLString(raw.url("/next"))), queue_);
        EXPECT_FALSE(next.error.has_value());
        EXPECT_EQ(text(next.data.value_or(platform::Data())), "fine");
    }
}

// Cookies set by a reply go back to the host that set them, and to no other host.
TEST_F(HostileReplyTest, CookiesReturnToTheirHostOnly) {
    services_.reply("/set", StubReply::json(200, "{}").withHeader("Set-Cookie", "visit=abc123; Path=/; Secure"));
    services_.reply("/echo", StubReply::json(200, "{}"));
    awaitResponse(session_->request(URLString(services_.url("/set"))), queue_);
    awaitResponse(session_->request(URLString(services_.url("/echo"))), queue_);
    // The same service under another host name: the certificate names both.
    const std::string otherHost = "https://localhost:" + std::to_string(services_.port()) + "/echo";
    awaitResponse(session_->request(URLString(otherHost)), queue_);
    // Another session keeps cookies of its own.
    platform::Session other(platform::Session::defaultHTTPHeaders(), true, scratch_.path());
    awaitResponse(other.request(URLString(services_.url("/echo"))), queue_);

    const auto echoes = services_.requests("/echo");
    ASSERT_EQ(echoes.size(), 3u);
    EXPECT_EQ(echoes[0].header("Cookie"), "visit=abc123");
    EXPECT_EQ(echoes[0].header("Host"), services_.hostPort());
    for (std::size_t i = 1; i < echoes.size(); ++i) EXPECT_FALSE(echoes[i].header("Cookie").has_value()) << i;
    EXPECT_FALSE(services_.requests("/set")[0].header("Cookie").has_value());
}

// The names of the cookies a request carried, in the order sent.
std::vector<std::string> cookieNames(const StubRequest& request) {
    std::vector<std::string> names;
    const std::string header = request.header("Cookie").value_or("");
    for (std::size_t start = 0; start < header.size();) {
        auto end = header.find("; ", start);
        if (end == std::string::npos) end = header.size();
        const auto pair = header.substr(start, end - start);
        names.push_back(pair.substr(0, pair.find('=')));
        start = end + 2;
    }
    return names;
}

// A service that sets new cookies on every reply: the session keeps 50 per host, the ones set
// most recently (a cookie set again counts as new), so each request carries those of the
// reply before it and no more. Another host's cookies stay; a cookie over 4096 bytes of name
// and value is not kept at all.
TEST_F(HostileReplyTest, TheCookiesKeptStayWithinTheirBounds) {
    constexpr int kExchanges = 12;
    constexpr int kNewPerReply = 49;
    services_.replyWith("/flood", [served = std::make_shared<std::atomic<int>>(0)](const StubRequest&) {
        const int reply = (*served)++;
        auto out = StubReply::json(200, "{}");
        out.withHeader("Set-Cookie", "session=" + std::to_string(reply) + "; Path=/; Secure");
        for (int i = 0; i < kNewPerReply; ++i) {
            out.withHeader("Set-Cookie", "r" + std::to_string(reply) + "c" + std::to_string(i) + "=" +
                                             std::string(16, 'v') + "; Path=/; Secure");
        }
        return out;
    });
    services_.reply("/sizes", StubReply::json(200, "{}")
                                  .withHeader("Set-Cookie", "big=" + std::string(4097 - 3, 'b') + "; Path=/; Secure")
                                  .withHeader("Set-Cookie", "fits=" + std::string(4096 - 4, 'f') + "; Path=/; Secure"));
    services_.reply("/echo", StubReply::json(200, "{}"));
    const std::string otherHost = "https://localhost:" + std::to_string(services_.port());
    awaitResponse(session_->request(URLString(otherHost + "/sizes")), queue_);
    awaitResponse(session_->request(URLString(otherHost + "/echo")), queue_);

    for (int reply = 0; reply < kExchanges; ++reply) {
        auto outcome = awaitResponse(session_->request(URLString(services_.url("/flood"))), queue_);
        ASSERT_FALSE(outcome.error.has_value()) << outcome.error->bridged().localizedDescription();
    }
    awaitResponse(session_->request(URLString(otherHost + "/echo")), queue_);

    const auto floods = services_.requests("/flood");
    ASSERT_EQ(floods.size(), static_cast<std::size_t>(kExchanges));
    for (int reply = 1; reply < kExchanges; ++reply) {
        SCOPED_TRACE("request after reply " + std::to_string(reply - 1));
        auto sent = cookieNames(floods[reply]);
        std::sort(sent.begin(), sent.end());
        std::vector<std::string> expected = {"session"};
        for (int i = 0; i < kNewPerReply; ++i) expected.push_back("r" + std::to_string(reply - 1) + "c" + std::to_string(i));
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(sent, expected);
        EXPECT_NE(floods[reply].header("Cookie").value_or("").find("session=" + std::to_string(reply - 1)), std::string::npos);
    }
    const auto echoes = services_.requests("/echo");
    ASSERT_EQ(echoes.size(), 2u);
    for (const auto& echo : echoes) {
        EXPECT_EQ(cookieNames(echo), std::vector<std::string>{"fits"}) << "the other host's cookie stays; the big one never came";
    }
}

// Under a 1 GB address-space limit an endless body and a gzip bomb are refused, not held:
// before, they took the process down. With a reply limit above the address space, a bomb
// fails for want of memory, on its own and without taking the process down. Runs the client
// in a child process with the limit; the services stay in this process. ASan and TSan reserve
// far more address space than that, so the sanitizer passes skip it.
TEST_F(HostileReplyTest, EndlessBodyAndGzipBombUnderAOneGigabyteAddressSpaceLimit) {
#ifdef VELKORA_SANITIZED
    GTEST_SKIP() << "sanitizer builds cannot run under ulimit -v";
#else
    services_.reply("/endless", StubReply::endless(std::string(64 * 1024, 'e')));
    services_.reply("/bomb", StubReply::encoded(200, gzipBomb(4096), "gzip"));
    char self[4096];
    const auto length = ::readlink("/proc/self/exe", self, sizeof self - 1);
    ASSERT_GT(length, 0);
    self[length] = '\0';
    const std::string command = "ulimit -v 1048576 && MALLOC_ARENA_MAX=2 VELKORA_LIMITED_SERVICE=" +
                                services_.hostPort() + " VELKORA_LIMITED_CA='" + StubServices::caFile() + "' '" + self +
                                "' --gtest_filter=UnderMemoryLimit.* --gtest_brief=1";
    const int status = std::system(command.c_str());
    ASSERT_TRUE(WIFEXITED(status)) << "the limited process ended by a signal";
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(services_.requests("/endless").size(), 1u);
    EXPECT_EQ(services_.requests("/bomb").size(), 2u);
    EXPECT_EQ(services_.requests("/ok").size(), 1u);
#endif
}

// The client half of the test above; runs only in the child it starts.
TEST(UnderMemoryLimit, EndlessBodyAndGzipBombFailWithTooLarge) {
    const char* service = std::getenv("VELKORA_LIMITED_SERVICE");
    if (service == nullptr) GTEST_SKIP() << "runs in the child process of the address-space limit test";
    ScopedSettings settings;
    settings.update([&](VelkoraSettings& s) {
        s.caFile = std::getenv("VELKORA_LIMITED_CA");
        s.requestTimeLimitSeconds = 30;
    });
    platform::Session session;
    auto queue = std::make_shared<platform::DispatchQueue>("tests.limited");
    for (const char* path : {"/endless", "/bomb"}) {
        SCOPED_TRACE(path);
        auto outcome = awaitResponse(session.request(URLString("https://" + std::string(service) + path)), queue);
        EXPECT_EQ(urlErrorCode(outcome), URLError::dataLengthExceedsMaximum);
    }
}

// The client half of the test above: the bomb decodes to 4 GiB, under a reply limit of 8 GiB.
TEST(UnderMemoryLimit, GzipBombPastTheAddressSpaceFailsForWantOfMemory) {
    const char* service = std::getenv("VELKORA_LIMITED_SERVICE");
    if (service == nullptr) GTEST_SKIP() << "runs in the child process of the address-space limit test";
    ScopedSettings settings;
    settings.update([&](VelkoraSettings& s) {
        s.caFile = std::getenv("VELKORA_LIMITED_CA");
        s.requestTimeLimitSeconds = 30;
        s.maximumReplyBytes = std::uint64_t{8} << 30;
    });
    platform::Session session;
    auto queue = std::make_shared<platform::DispatchQueue>("tests.limited");
    const std::string base = "https://" + std::string(service);
    {
        // Taken, not copied: a copy of the half a gigabyte received would not fit either.
        auto promise = std::make_shared<std::promise<platform::DataResponse>>();
        auto future = promise->get_future();
        session.request(URLString(base + "/bomb"))
            ->takeResponse(queue, [promise](platform::DataResponse r) { promise->set_value(std::move(r)); });
        ASSERT_EQ(future.wait_for(std::chrono::seconds(60)), std::future_status::ready);
        const auto bomb = future.get();
        EXPECT_EQ(urlErrorCode(bomb), URLError::unknown);
        ASSERT_TRUE(bomb.error.has_value());
        EXPECT_EQ(bomb.error->bridged().userInfo().at(platform::NSDebugDescriptionErrorKey),
                  "not enough memory for the reply");
    }

    auto next = awaitResponse(session.request(URLString(base + "/ok")), queue);
    EXPECT_FALSE(next.error.has_value()) << next.error->bridged().localizedDescription();
    EXPECT_EQ(text(next.data.value_or(platform::Data())), R"({"ok":true})");
}

}  // namespace
}  // namespace velkora::testing
