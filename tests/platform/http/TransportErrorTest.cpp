/*
 * Checks that failures below HTTP each end a Session request with one exact URLError: broken,
 * refused or unresolved connections, rejected certificates, a missing CA file, a stalled server,
 * unsupported schemes, and requests that cannot be built. Each test makes a Session, waits on the
 * fixture's queue_ with awaitResponse and reads the code through urlErrorCode. Settings are
 * changed through settings_ before that Session is made. Most tests then ask the stub services how
 * many requests reached them, to show that a fault cost exactly one request or none.
 */
#include "HttpTestHelpers.hpp"

#include "platform/http/HTTPClientError.hpp"
#include "platform/http/ParameterEncoding.hpp"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace velkora::testing {
namespace {

using platform::HTTPMethod;
using platform::JSONEncoding;
using platform::Session;
using platform::URLError;
using platform::URLString;

// Adds nothing to StubSessionTest, which supplies services_, settings_ and queue_.
class TransportErrorTest : public StubSessionTest {};

TEST_F(TransportErrorTest, BrokenRepliesFailWithConnectionLost) {
    // Four broken replies: closed with no bytes, reset, and two truncated bodies whose last
    // argument cuts the body short (10, then 0 for a reply of headers only).
    const std::pair<const char*, StubReply> cases[] = {
        {"/drop", StubReply::drop()},
        {"/reset", StubReply::reset()},
        {"/truncated", StubReply::truncated(200, R"({"items":[1,2,3,4,5,6,7,8,9]})", 10)},
        {"/headers-only", StubReply::truncated(200, R"({"items":[]})", 0)},
    };
    for (const auto& [path, reply] : cases) {
        SCOPED_TRACE(path);
        // Each case uses its own URL, so the request meets its fault on a new connection.
        StubServices fresh;  // a fresh connection each: the faults as a first request meets them
        fresh.reply(path, reply);
        Session session;
        auto response = awaitResponse(session.request(URLString(fresh.url(path))), queue_);
        EXPECT_EQ(urlErrorCode(response), URLError::networkConnectionLost);
        ASSERT_TRUE(response.error);
        // The bridged form must agree with the URLError: its domain, the numeric code paired with
        // networkConnectionLost, and the failing URL string in its user info.
        const auto object = response.error->bridged();
        EXPECT_EQ(object.domain(), "NSURLErrorDomain");
        EXPECT_EQ(object.code(), -1005);
        EXPECT_EQ(object.userInfo().at(platform::NSURLErrorFailingURLStringErrorKey), fresh.url(path));
        // Exactly one request reached the server, so the broken reply was not retried.
        EXPECT_EQ(fresh.requests(path).size(), 1u);
    }
}

TEST_F(TransportErrorTest, RefusedConnectionCannotConnect) {
    // The server exists only to produce a URL; leaving the block destroys it, so nothing answers
    // at that address when the request goes out.
    std::string url;
    {
        StubServices closed;
        url = closed.url("/gone");
    }
    Session session;
    auto response = awaitResponse(session.request(URLString(url)), queue_);
    EXPECT_EQ(urlErrorCode(response), URLError::cannotConnectToHost);
    // Neither a response nor data: the failure came before any reply.
    EXPECT_FALSE(response.response);
    EXPECT_FALSE(response.data.has_value());
}

TEST_F(TransportErrorTest, UnknownHostCannotBeFound) {
    Session session;
    // The .invalid top-level domain is reserved and never resolves.
    auto response = awaitResponse(session.request(URLString("https://no-such-host.invalid/connectV1")), queue_);
    EXPECT_EQ(urlErrorCode(response), URLError::cannotFindHost);
}

TEST_F(TransportErrorTest, UntrustedCertificatesAreRefused) {
    // Each case names the certificate the stub serves and whether the stub's CA file is set as
    // caFile.
    struct Case {
        const char* name;
        StubCertificate certificate;
        bool trustStubAuthority;
    };
    const Case cases[] = {
        {"signed by an unknown authority", StubCertificate::untrustedAuthority, true},
        {"made for another host", StubCertificate::wrongHostName, true},
        {"stub authority not trusted", StubCertificate::trusted, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        StubServices server(c.certificate);
        server.reply("/connectV1", StubReply::json(200, "[]"));
        // With an empty caFile the stub authority is not configured, so even its trusted
        // certificate is expected to be refused.
        settings_.update([&](VelkoraSettings& s) { s.caFile = c.trustStubAuthority ? StubServices::caFile() : ""; });
        Session session;
        auto response = awaitResponse(session.request(URLString(server.url("/connectV1"))), queue_);
        const auto code = urlErrorCode(response);
        // Either code is accepted; the streamed value shows which code came back when neither
        // matches.
        EXPECT_TRUE(code == URLError::serverCertificateUntrusted || code == URLError::secureConnectionFailed) << code;
        EXPECT_FALSE(response.response);
        EXPECT_TRUE(server.requests().empty());  // no request went over the unverified connection
    }
}

TEST_F(TransportErrorTest, MissingCAFileIsASecureConnectionFailure) {
    // A CA path that does not exist fails as secureConnectionFailed, before any request reaches
    // the server.
    settings_.update([](VelkoraSettings& s) { s.caFile = "/nonexistent/authority.pem"; });
    services_.reply("/x", StubReply::json(200, "{}"));
    Session session;
    auto response = awaitResponse(session.request(URLString(services_.url("/x"))), queue_);
    EXPECT_EQ(urlErrorCode(response), URLError::secureConnectionFailed);
    EXPECT_TRUE(services_.requests().empty());
}

TEST_F(TransportErrorTest, StalledServerHitsTheTimeLimit) {
    // Long enough for a handshake under sanitizers on a loaded machine; the server never answers.
    settings_.update([](VelkoraSettings& s) { s.requestTimeLimitSeconds = 2.0; });
    services_.reply("/stall", StubReply::stall());
    Session session;
    auto response = awaitResponse(session.request(URLString(services_.url("/stall"))), queue_);
    // The time limit surfaces as timedOut, and its bridged code is -1001.
    EXPECT_EQ(urlErrorCode(response), URLError::timedOut);
    EXPECT_EQ(response.error->bridged().code(), -1001);
    // The request did arrive once: the limit ran out while waiting for a reply.
    EXPECT_EQ(services_.requests("/stall").size(), 1u);
}

TEST_F(TransportErrorTest, UnsupportedSchemesAreRefused) {
    Session session;
    // Plain http to the live stub port and an ftp URL are both refused, even though the first
    // names a listening server.
    for (const std::string url :
         {"http://127.0.0.1:" + std::to_string(services_.port()) + "/plain", std::string("ftp://127.0.0.1/file")}) {
        SCOPED_TRACE(url);
        auto response = awaitResponse(session.request(URLString(url)), queue_);
        EXPECT_EQ(urlErrorCode(response), URLError::unsupportedURL);
    }
    EXPECT_TRUE(services_.requests().empty());
}

TEST_F(TransportErrorTest, RequestsThatCannotBeMadeFailAtOnceWithoutTraffic) {
    Session session;
    const auto url = services_.url("/never");

    auto badURL = awaitResponse(session.request(URLString("not a url")), queue_);
    EXPECT_EQ(urlErrorCode(badURL), URLError::badURL);
    // A URL that cannot be parsed leaves the response with no request at all.
    EXPECT_FALSE(badURL.request);

    // NaN has no JSON form, so encoding fails inside request(): the request is already finished
    // when returned, before anything is awaited.
    auto nan =
        session.request(URLString(url), HTTPMethod::post,
                        nlohmann::json{{"price", std::numeric_limits<double>::quiet_NaN()}}, *JSONEncoding::shared());
    EXPECT_EQ(nan->state(), platform::Request::State::finished);
    auto nanResponse = awaitResponse(nan, queue_);
    ASSERT_TRUE(nanResponse.error);
    ASSERT_TRUE(nanResponse.error->is<platform::HTTPClientError>());
    EXPECT_EQ(nanResponse.error->as<platform::HTTPClientError>()->kind(),
              platform::HTTPClientError::parameterEncodingFailed);

    // The name value's bytes are not valid UTF-8, so the JSON encoding is expected to fail as
    // well; only the error type is checked.
    auto notUtf8 = awaitResponse(session.request(URLString(url), HTTPMethod::post, nlohmann::json{{"name", "\xff\xfe"}},
                                                 *JSONEncoding::shared()),
                                 queue_);
    ASSERT_TRUE(notUtf8.error && notUtf8.error->is<platform::HTTPClientError>());

    // A CR LF inside a header value would start a second header line; the value is refused as
    // invalidHeaderField.
    auto injected = awaitResponse(
        session.request(URLString(url), HTTPMethod::get, platform::HTTPHeaders{{"X-Id", "1\r\nX-Admin: yes"}}), queue_);
    ASSERT_TRUE(injected.error && injected.error->is<platform::HTTPClientError>());
    EXPECT_EQ(injected.error->as<platform::HTTPClientError>()->kind(), platform::HTTPClientError::invalidHeaderField);

    // None of the requests above sent any traffic.
    EXPECT_TRUE(services_.requests().empty());
}

}  // namespace
}  // namespace velkora::testing
