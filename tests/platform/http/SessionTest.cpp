/*
 * Tests Session against a stub HTTP service from the StubSessionTest fixture. Each test registers
 * canned replies per path with services_, sometimes adjusts settings_, and then builds a Session.
 * It awaits requests through a promise or through awaitResponse on queue_. It then checks both the
 * delivered DataResponse and what the stub recorded: method, body, headers and connection count.
 * Together the tests cover status handling, the completion queue, JSON bodies, default and
 * overriding headers, the shared session, gzip, connection reuse, the per-host connection limit
 * under load, cancellation while queued, and the redirect policy.
 */
#include "HttpTestHelpers.hpp"

#include "platform/device/Bundle.hpp"
#include "platform/http/ParameterEncoding.hpp"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace velkora::testing {
namespace {

using platform::HTTPMethod;
using platform::JSONEncoding;
using platform::Session;
using platform::URLString;

// Adds no members to StubSessionTest, so every test here uses that fixture's services_, settings_
// and queue_.
class SessionTest : public StubSessionTest {};

// Error statuses such as 404 and 500 must come back as ordinary responses with no error set. A 204
// must still carry data, just empty.
TEST_F(SessionTest, RepliesOfAnyStatusArriveAsResponsesOnTheNamedQueue) {
    struct Case {
        int status;
        StubReply reply;
        std::string body;
    };
    const Case cases[] = {
        {200, StubReply::json(200, R"({"ok":true})"), R"({"ok":true})"},
        {201, StubReply::text(201, "created", "text/plain"), "created"},
        {204, StubReply::empty(204), ""},
        {404, StubReply::json(404, R"({"error":"missing"})"), R"({"error":"missing"})"},
        {500, StubReply::json(500, R"({"error":"boom"})"), R"({"error":"boom"})"},
    };
    // One session serves every case, so each case uses its own path, e.g. "/status/404", to keep
    // the stub replies apart.
    Session session;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        const std::string path = "/status/" + std::to_string(c.status);
        services_.reply(path, c.reply);
        auto request = session.request(URLString(services_.url(path)), HTTPMethod::post, nlohmann::json::object(),
                                       *JSONEncoding::shared());
        bool onQueue = false;
        // The handler holds its own shared_ptr copy, so the promise stays alive for as long as the
        // handler does.
        auto promise = std::make_shared<std::promise<platform::DataResponse>>();
        request->response(queue_, [&, promise](const platform::DataResponse& r) {
            // Recorded before set_value, so the flag is written before the future becomes ready
            // and is read after get().
            onQueue = queue_->isCurrent();
            promise->set_value(r);
        });
        auto future = promise->get_future();
        // A 30-second bound makes a lost callback fail the case instead of hanging the test.
        ASSERT_EQ(future.wait_for(std::chrono::seconds(30)), std::future_status::ready);
        const auto response = future.get();
        EXPECT_TRUE(onQueue);
        EXPECT_FALSE(response.error.has_value());
        ASSERT_TRUE(response.response);
        EXPECT_EQ(response.response->statusCode(), c.status);
        EXPECT_EQ(response.response->url().absoluteString(), services_.url(path));
        ASSERT_TRUE(response.data.has_value());
        EXPECT_EQ(text(*response.data), c.body);
        // Only replies with a body set a content type. The expected value is the first header the
        // stub reply was built with.
        if (!c.body.empty()) {
            EXPECT_EQ(response.response->valueForHTTPHeaderField("content-type"), c.reply.headers.front().second);
        }
        EXPECT_EQ(request->state(), platform::Request::State::finished);
    }
}

TEST_F(SessionTest, CompletionWithoutQueueRunsOnTheMainQueue) {
    services_.reply("/main", StubReply::json(200, "{}"));
    Session session;
    auto request = session.request(URLString(services_.url("/main")));
    auto promise = std::make_shared<std::promise<bool>>();
    request->response(nullptr, [promise](const platform::DataResponse&) {
        promise->set_value(platform::DispatchQueue::main()->isCurrent());
    });
    auto future = promise->get_future();
    ASSERT_EQ(future.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_TRUE(future.get());
}

TEST_F(SessionTest, JSONEncodingWritesCompactBodyAndContentType) {
    struct Case {
        const char* name;
        nlohmann::json parameters;
        platform::HTTPHeaders headers;
        std::string body;
        std::string contentType;
    };
    const Case cases[] = {
        {"no parameters", nlohmann::json::object(), {}, "{}", "application/json"},
        {"nested",
         {{"b", {1, 2.5}}, {"a", "x y"}, {"c", nullptr}},
         {},
         R"({"a":"x y","b":[1,2.5],"c":null})",
         "application/json"},
        {"text", {{"name", "Zoë"}}, {}, "{\"name\":\"Zo\xc3\xab\"}", "application/json"},
        {"own content type",
         {{"a", 1}},
         {{"content-type", "application/vnd.shop+json"}},
         R"({"a":1})",
         "application/vnd.shop+json"},
    };
    services_.reply("/body", StubReply::json(200, "{}"));
    Session session;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto response = awaitResponse(session.request(URLString(services_.url("/body")), HTTPMethod::post, c.parameters,
                                                      *JSONEncoding::shared(), c.headers),
                                      queue_);
        ASSERT_FALSE(response.error.has_value());
        // back() picks this case's request, since every case posts to "/body".
        const auto received = services_.requests("/body").back();
        EXPECT_EQ(received.method, "POST");
        EXPECT_EQ(received.body, c.body);
        EXPECT_EQ(received.header("Content-Type"), c.contentType);
        ASSERT_TRUE(response.request);
        // The header must be set on the request object too, not only on the wire.
        EXPECT_EQ(response.request->headers.value("Content-Type"), c.contentType);
    }
}

TEST_F(SessionTest, DefaultHeadersGoOutWithTheirExactTexts) {
    // Changed before the Session is built.
    settings_.update([](VelkoraSettings& s) {
        s.preferredLanguages = {"de-CH", "fr-FR", "en-US", "it-IT", "es-ES", "pt-BR", "ja-JP"};
        s.mainBundle = VelkoraBundleInfo{true, "ShopApp", "com.example.shop", "2.3", "45"};
        s.systemVersion = "16.4";
    });
    services_.reply("/headers", StubReply::json(200, "{}"));
    Session session;  // made after the settings: its default headers come from them
    auto response = awaitResponse(session.request(URLString(services_.url("/headers")), HTTPMethod::post,
                                                  nlohmann::json::object(), *JSONEncoding::shared()),
                                  queue_);
    ASSERT_FALSE(response.error.has_value());
    const auto received = services_.requests("/headers").back();
    EXPECT_EQ(received.header("Accept-Encoding"), "gzip;q=1.0, deflate;q=0.5");
    // Seven languages are given but only six are sent, with q falling by 0.1 from 1.0: de-CH gets
    // 1.0, pt-BR gets 0.5, and ja-JP is dropped.
    EXPECT_EQ(received.header("Accept-Language"),
              "de-CH;q=1.0, fr-FR;q=0.9, en-US;q=0.8, it-IT;q=0.7, es-ES;q=0.6, pt-BR;q=0.5");
    // A systemVersion of "16.4" is written as "16.4.0".
    EXPECT_EQ(received.header("User-Agent"), "ShopApp/2.3 (com.example.shop; build:45; iOS 16.4.0) VelkoraHTTP/6.0");
    EXPECT_EQ(received.header("Content-Type"), "application/json");
}

// The lower-case "accept-language" still replaces the default Accept-Language, so names are
// matched without regard to case.
TEST_F(SessionTest, RequestHeadersReplaceDefaultsOfTheSameName) {
    services_.reply("/override", StubReply::json(200, "{}"));
    Session session;
    auto response =
        awaitResponse(session.request(URLString(services_.url("/override")), HTTPMethod::get,
                                      platform::HTTPHeaders{{"accept-language", "sv-SE"}, {"X-Trace", "abc"}}),
                      queue_);
    ASSERT_FALSE(response.error.has_value());
    const auto received = services_.requests("/override").back();
    EXPECT_EQ(received.method, "GET");
    EXPECT_EQ(received.header("Accept-Language"), "sv-SE");
    EXPECT_EQ(received.header("X-Trace"), "abc");
    // A GET with no parameters sends no body and no Content-Type at all.
    EXPECT_EQ(received.body, "");
    EXPECT_FALSE(received.header("Content-Type").has_value());
}

TEST_F(SessionTest, SharedSessionIsOneObjectWithTheDefaultHeaders) {
    const auto& shared = Session::shared();
    ASSERT_TRUE(shared);
    // Each call to shared() must return the same object.
    EXPECT_EQ(shared.get(), Session::shared().get());
    EXPECT_EQ(shared->defaultHeaders().value("Accept-Encoding"), "gzip;q=1.0, deflate;q=0.5");
    EXPECT_TRUE(shared->defaultHeaders().contains("Accept-Language"));
    EXPECT_TRUE(shared->defaultHeaders().contains("User-Agent"));
    EXPECT_TRUE(shared->startRequestsImmediately());

    services_.reply("/shared", StubReply::json(200, R"([1])"));
    auto response = awaitResponse(shared->request(URLString(services_.url("/shared"))), queue_);
    ASSERT_FALSE(response.error.has_value());
    EXPECT_EQ(text(*response.data), "[1]");
}

TEST_F(SessionTest, GzipReplyIsDecoded) {
    std::string body = "[";
    // The comma is added before every element except the first, giving
    // [{"sku":"item-0"},{"sku":"item-1"},…] with 200 entries.
    for (int i = 0; i < 200; ++i) body += std::string(i ? "," : "") + R"({"sku":"item-)" + std::to_string(i) + R"("})";
    body += "]";
    services_.reply("/gzip", StubReply::gzipped(200, body));
    Session session;
    auto response = awaitResponse(session.request(URLString(services_.url("/gzip"))), queue_);
    ASSERT_FALSE(response.error.has_value());
    // The Content-Encoding header stays visible even though the data is handed over decoded.
    EXPECT_EQ(response.response->valueForHTTPHeaderField("Content-Encoding"), "gzip");
    EXPECT_EQ(text(*response.data), body);
}

TEST_F(SessionTest, SequentialRequestsToOneHostShareOneConnection) {
    services_.reply("/again", StubReply::json(200, R"({"n":1})"));
    Session session;
    for (int i = 0; i < 50; ++i) {
        auto response = awaitResponse(session.request(URLString(services_.url("/again")), HTTPMethod::post,
                                                      nlohmann::json{{"i", i}}, *JSONEncoding::shared()),
                                      queue_);
        ASSERT_FALSE(response.error.has_value()) << i;
        ASSERT_EQ(response.response->statusCode(), 200);
    }
    EXPECT_EQ(services_.requests("/again").size(), 50u);
    // 50 requests in turn over a single connection means the stub saw one keep-alive connection
    // reused each time.
    EXPECT_EQ(services_.connectionCount(), 1u);
}

// Bursts like a batch of purchases: each call sends one request, then a fan-out of many at
// once when it ends; batches follow one another as soon as the last one is answered. Requests
// beyond the host's six connections wait for one: each must get its turn as soon as one comes
// free, not be left waiting until its time limit runs out.
TEST_F(SessionTest, BurstsOfFanOutsToOneHostAllFinish) {
    // Each batch expects 10 × (1 + 21) = 220 answers. Over 15 batches that makes 3300 requests.
    constexpr int kBatches = 15;
    constexpr int kCalls = 10;
    constexpr int kFanOut = 21;
    // A 5-second limit means a request left waiting for a free connection shows up as a failure
    // rather than a long stall.
    settings_.update([](VelkoraSettings& s) { s.requestTimeLimitSeconds = 5; });
    services_.reply("/first", StubReply::json(200, R"({"ok":true})"));
    services_.reply("/fan", StubReply::json(200, R"({"ok":true})"));
    Session session;

    std::mutex mutex;
    std::condition_variable changed;
    int answered = 0;
    std::vector<std::string> failures;
    // Runs on queue_ from many completions. The mutex guards answered and failures, and notify_all
    // wakes the batch wait below.
    auto record = [&](const platform::DataResponse& response, const std::string& what) {
        std::lock_guard lock(mutex);
        if (response.error || !response.response || response.response->statusCode() != 200) {
            failures.push_back(what + ": " + (response.error ? response.error->bridged().localizedDescription() : "no 200"));
        }
        ++answered;
        changed.notify_all();
    };
    for (int batch = 0; batch < kBatches; ++batch) {
        {
            std::lock_guard lock(mutex);
            // Reset before any request of the batch is made. The previous batch was fully answered
            // before the loop came back here.
            answered = 0;
        }
        for (int call = 0; call < kCalls; ++call) {
            auto first = session.request(URLString(services_.url("/first")), HTTPMethod::post,
                                         nlohmann::json{{"call", call}}, *JSONEncoding::shared());
            first->response(queue_, [&, call](const platform::DataResponse& response) {
                record(response, "first of call " + std::to_string(call));
                for (int i = 0; i < kFanOut; ++i) {
                    // The fan-out is issued from inside a completion on queue_, so 21 new requests
                    // arrive while other calls are still in flight.
                    auto fan = session.request(URLString(services_.url("/fan")), HTTPMethod::post,
                                               nlohmann::json{{"call", call}, {"i", i}}, *JSONEncoding::shared());
                    fan->response(queue_, [&, call, i](const platform::DataResponse& answer) {
                        record(answer, "fan " + std::to_string(i) + " of call " + std::to_string(call));
                    });
                }
            });
        }
        std::unique_lock lock(mutex);
        // The predicate waits for exactly 220 answers. ASSERT stops the remaining batches if this
        // one stalls.
        ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(60), [&] { return answered == kCalls * (1 + kFanOut); }))
            << "batch " << batch << ": " << answered << " answered";
    }
    // gtest streams the message only when the check fails, so front() is reached only when
    // failures is non-empty.
    EXPECT_TRUE(failures.empty()) << failures.size() << " failed, first: " << failures.front();
}

// A host gets six requests at a time; the others wait. Waiting requests are still requests:
// cancelled, they end at once and never go out. Their time limit starts with their own
// transfer: a wait in line longer than the limit does not end them.
TEST_F(SessionTest, RequestsWaitingForAConnectionCanBeCancelledAndKeepTheirWholeTimeLimit) {
    // "/held" is never answered, so the six requests below occupy the host's six connections.
    services_.reply("/held", StubReply::stall());
    services_.reply("/later", StubReply::json(200, "{}"));
    Session session;
    std::vector<std::shared_ptr<platform::DataRequest>> held;
    for (int i = 0; i < 6; ++i) held.push_back(session.request(URLString(services_.url("/held")), HTTPMethod::get));
    // Waits until the stub has seen all six, so the later requests are sure to queue behind them.
    ASSERT_TRUE(services_.waitForRequests("/held", 6));

    settings_.update([](VelkoraSettings& s) { s.requestTimeLimitSeconds = 1; });
    const auto sent = std::chrono::steady_clock::now();
    auto cancelled = session.request(URLString(services_.url("/later")), HTTPMethod::get);
    auto waiting = session.request(URLString(services_.url("/later")), HTTPMethod::get);
    cancelled->cancel();
    EXPECT_EQ(urlErrorCode(awaitResponse(cancelled, queue_)), platform::URLError::cancelled);
    // 900 ms is under the 1-second limit, so a cancel that only took effect at timeout would fail
    // here.
    EXPECT_LT(std::chrono::steady_clock::now() - sent, std::chrono::milliseconds(900)) << "cancelling waited";
    // Twice its limit in line, then its turn comes.
    std::this_thread::sleep_for(std::chrono::seconds(2));
    // Still resumed and not sent, so it neither timed out nor went out while waiting in line.
    EXPECT_EQ(waiting->state(), platform::Request::State::resumed);
    EXPECT_TRUE(services_.requests("/later").empty());
    // Frees one connection, which should give the waiting request its turn.
    held.front()->cancel();
    const auto answer = awaitResponse(waiting, queue_);
    EXPECT_FALSE(answer.error.has_value()) << answer.error->bridged().localizedDescription();
    EXPECT_EQ(services_.requests("/later").size(), 1u);  // the cancelled one never went out
    // Cancelling the first one again is harmless to the check below. Each of the six must end with
    // a cancelled error.
    for (const auto& request : held) request->cancel();
    for (const auto& request : held) EXPECT_EQ(urlErrorCode(awaitResponse(request, queue_)), platform::URLError::cancelled);
}

TEST_F(SessionTest, RedirectsAreFollowedOnlyToHttps) {
    services_.reply("/new", StubReply::json(200, R"({"moved":true})"));
    // "/old" redirects to the stub's own URL for "/new". "/insecure" points to a plain http
    // address on the same port.
    services_.reply("/old", StubReply::redirect(302, services_.url("/new")));
    services_.reply("/insecure",
                    StubReply::redirect(301, "http://127.0.0.1:" + std::to_string(services_.port()) + "/new"));
    Session session;

    auto followed = awaitResponse(session.request(URLString(services_.url("/old"))), queue_);
    ASSERT_FALSE(followed.error.has_value());
    EXPECT_EQ(followed.response->statusCode(), 200);
    EXPECT_EQ(followed.response->url().absoluteString(), services_.url("/new"));
    EXPECT_EQ(text(*followed.data), R"({"moved":true})");
    ASSERT_EQ(services_.requests("/new").size(), 1u);

    auto refused = awaitResponse(session.request(URLString(services_.url("/insecure"))), queue_);
    // The refused redirect ends as unsupportedURL, and "/new" gets no second request.
    EXPECT_EQ(urlErrorCode(refused), platform::URLError::unsupportedURL);
    EXPECT_EQ(services_.requests("/new").size(), 1u);  // not followed
}

}  // namespace
}  // namespace velkora::testing
