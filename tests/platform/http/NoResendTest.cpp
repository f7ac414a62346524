// A request goes out once. When a kept-alive connection dies after the server got a request
// and before any reply byte, the caller gets the lost connection; the request is not sent
// again on a fresh connection, whatever its method or body.
#include "HttpTestHelpers.hpp"

#include "platform/http/MultipartFormData.hpp"
#include "platform/http/MultipartUpload.hpp"
#include "platform/http/ParameterEncoding.hpp"
#include "platform/http/UploadRequest.hpp"
#include "support/TempDir.hpp"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace velkora::testing {
namespace {

using platform::DataResponse;
using platform::HTTPMethod;
using platform::JSONEncoding;
using platform::MultipartEncodingResult;
using platform::MultipartFormData;
using platform::Session;
using platform::URLError;
using platform::URLString;

platform::Data bytesOf(const std::string& text) { return platform::Data(text.begin(), text.end()); }

// One kind of request: how it is made and what body reaches the server.
struct Kind {
    const char* name;
    const char* method;
    // Starts the request and calls `done` with each completion it gets.
    std::function<void(const std::string& url, std::function<void(const DataResponse&)> done)> start;
    // The body the server must receive; none for forms, which the stub services take apart.
    std::optional<std::string> body;
};

std::string describe(const std::optional<platform::Error>& error) {
    return error ? error->bridged().localizedDescription() : "no error";
}

class NoResendTest : public StubSessionTest {
protected:
    NoResendTest() {
        std::ofstream(files_.path() / "body.bin", std::ios::binary) << kFileBody;
    }

    // Calls `kind.start` and waits for its first completion; counts every completion.
    DataResponse run(const Kind& kind, const std::string& url, const std::shared_ptr<std::atomic<int>>& completions) {
        auto promise = std::make_shared<std::promise<DataResponse>>();
        auto future = promise->get_future();
        auto once = std::make_shared<std::once_flag>();
        kind.start(url, [promise, once, completions](const DataResponse& response) {
            ++*completions;
            std::call_once(*once, [&] { promise->set_value(response); });
        });
        if (future.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
            ADD_FAILURE() << "no completion";
            return {};
        }
        return future.get();
    }

    std::vector<Kind> kinds() {
        auto respond = [this](const auto& request, std::function<void(const DataResponse&)> done) {
            request->response(queue_, std::move(done));
        };
        auto multipart = [this](std::uint64_t threshold) {
            return [this, threshold](const std::string& url, std::function<void(const DataResponse&)> done) {
                auto queue = queue_;
                session_->upload([](MultipartFormData& form) { form.append(bytesOf("form value"), "field"); },
                                 threshold, URLString(url), HTTPMethod::post, {}, queue_,
                                 [queue, done](const MultipartEncodingResult& encoded) {
                                     if (encoded.request) {
                                         encoded.request->response(queue, done);
                                     } else {
                                         done(DataResponse{nullptr, nullptr, std::nullopt, encoded.error});
                                     }
                                 });
            };
        };
        return {
            {"GET", "GET",
             [=, this](const std::string& url, auto done) { respond(session_->request(URLString(url)), done); }, ""},
            {"POST with a JSON body", "POST",
             [=, this](const std::string& url, auto done) {
                 respond(session_->request(URLString(url), HTTPMethod::post, nlohmann::json{{"event", "purchase"}},
                                           *JSONEncoding::shared()),
                         done);
             },
             R"({"event":"purchase"})"},
            {"POST without a body", "POST",
             [=, this](const std::string& url, auto done) {
                 respond(session_->request(URLString(url), HTTPMethod::post), done);
             },
             ""},
            {"byte upload", "PUT",
             [=, this](const std::string& url, auto done) {
                 respond(session_->upload(bytesOf(kBytesBody), URLString(url), HTTPMethod::put), done);
             },
             kBytesBody},
            {"file upload", "POST",
             [=, this](const std::string& url, auto done) {
                 respond(session_->upload(files_.path() / "body.bin", URLString(url)), done);
             },
             kFileBody},
            {"multipart form in memory", "POST", multipart(MultipartFormData::encodingMemoryThreshold), std::nullopt},
            {"multipart form through a file", "POST", multipart(0), std::nullopt},
        };
    }

    const std::string kBytesBody{"raw\0bytes\r\n", 11};
    const std::string kFileBody = "file body\r\nsecond line";

    TempDir scratch_;
    TempDir files_;
    std::shared_ptr<Session> session_ =
        std::make_shared<Session>(Session::defaultHTTPHeaders(), true, scratch_.path());
};

TEST_F(NoResendTest, AConnectionLostAfterTheRequestOnAReusedConnectionEndsItOnce) {
    const std::pair<const char*, StubReply> faults[] = {
        {"dropped", StubReply::drop()},
        {"reset", StubReply::reset()},
    };
    for (const auto& kind : kinds()) {
        for (const auto& [fault, reply] : faults) {
            SCOPED_TRACE(std::string(kind.name) + ", " + fault);
            StubServices services;  // its own connections, so the first request opens the one reused
            const std::string path = "/events";
            // The last reply repeats: a request sent again would get the 200 of the third one.
            services.replySequence(path, {StubReply::json(200, R"({"n":1})"), reply, StubReply::json(200, R"({"n":3})")});
            const auto completions = std::make_shared<std::atomic<int>>(0);

            const auto first = run(kind, services.url(path), completions);
            ASSERT_FALSE(first.error) << describe(first.error);
            ASSERT_EQ(first.response->statusCode(), 200);

            const auto second = run(kind, services.url(path), completions);
            const auto received = services.requests(path);
            ASSERT_GE(received.size(), 2u);
            EXPECT_EQ(received.size(), 2u) << "the request was sent again";
            EXPECT_EQ(urlErrorCode(second), URLError::networkConnectionLost) << describe(second.error);
            if (second.error) {
                const auto bridged = second.error->bridged();
                EXPECT_EQ(bridged.domain(), "NSURLErrorDomain");
                EXPECT_EQ(bridged.code(), -1005);
                EXPECT_EQ(bridged.userInfo().at(platform::NSURLErrorFailingURLStringErrorKey), services.url(path));
            }
            EXPECT_FALSE(second.response);

            // The faulty exchange went over the connection the first one left open.
            EXPECT_EQ(received[1].remotePort, received[0].remotePort);
            EXPECT_EQ(received[1].method, kind.method);
            if (kind.body) {
                EXPECT_TRUE(received[1].body == *kind.body) << received[1].body;
            } else {
                EXPECT_EQ(received[1].header("Content-Type").value_or("").rfind("multipart/form-data; boundary=", 0), 0u);
            }

            // The next request gets through on a new connection.
            const auto third = run(kind, services.url(path), completions);
            ASSERT_FALSE(third.error) << describe(third.error);
            EXPECT_EQ(text(*third.data), R"({"n":3})");
            EXPECT_EQ(services.requests(path).size(), 3u);
            EXPECT_EQ(completions->load(), 3);  // one each; the queue is serial, so a late extra one came before
        }
    }
}

// Following a redirect sends the request again, to the new location: that must go on working,
// with the body, also when every hop travels over one kept-alive connection.
TEST_F(NoResendTest, RedirectsKeepingTheMethodSendTheBodyOnceToTheNewLocation) {
    for (const int status : {307, 308}) {
        for (const auto& kind : kinds()) {
            SCOPED_TRACE(std::string(kind.name) + ", " + std::to_string(status));
            StubServices services;
            services.reply("/old", StubReply::redirect(status, services.url("/new")));
            services.reply("/new", StubReply::json(200, R"({"moved":true})"));
            const auto completions = std::make_shared<std::atomic<int>>(0);
            for (std::size_t round = 1; round <= 2; ++round) {
                const auto outcome = run(kind, services.url("/old"), completions);
                ASSERT_FALSE(outcome.error) << describe(outcome.error);
                EXPECT_EQ(outcome.response->url().absoluteString(), services.url("/new"));
                EXPECT_EQ(text(*outcome.data), R"({"moved":true})");
                ASSERT_EQ(services.requests("/old").size(), round);
                const auto moved = services.requests("/new");
                ASSERT_EQ(moved.size(), round);
                EXPECT_EQ(moved.back().method, kind.method);
                if (kind.body) EXPECT_TRUE(moved.back().body == *kind.body) << moved.back().body;
            }
            EXPECT_EQ(services.connectionCount(), 1u);
            EXPECT_EQ(completions->load(), 2);
        }
    }
}

// A redirect hop is a request of its own: when the connection dies after it went out, it is not
// sent again either.
TEST_F(NoResendTest, AConnectionLostAfterARedirectEndsTheRequestOnce) {
    const std::pair<const char*, StubReply> faults[] = {
        {"dropped", StubReply::drop()},
        {"reset", StubReply::reset()},
    };
    for (const auto& kind : kinds()) {
        for (const auto& [fault, reply] : faults) {
            SCOPED_TRACE(std::string(kind.name) + ", " + fault);
            StubServices services;
            services.reply("/old", StubReply::redirect(307, services.url("/new")));
            services.reply("/new", reply);
            const auto completions = std::make_shared<std::atomic<int>>(0);

            const auto outcome = run(kind, services.url("/old"), completions);
            EXPECT_EQ(urlErrorCode(outcome), URLError::networkConnectionLost) << describe(outcome.error);
            EXPECT_EQ(services.requests("/old").size(), 1u);
            const auto moved = services.requests("/new");
            ASSERT_EQ(moved.size(), 1u) << "the request was sent again";
            // The hop went over the connection of the redirect, so the transport would resend it.
            EXPECT_EQ(moved[0].remotePort, services.requests("/old")[0].remotePort);
        }
    }
}

}  // namespace
}  // namespace velkora::testing
