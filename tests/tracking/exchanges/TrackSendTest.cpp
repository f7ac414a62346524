// One tracking record's send (builder, request, parse step) against the HTTPS stub services.
#include "TrackExchangeTestSupport.hpp"

#include "platform/http/URLError.hpp"
#include "tracking/VelkoraParseTrackOperation.hpp"
#include "tracking/VelkoraTrackOperation.hpp"

#include <cmath>
#include <functional>
#include <limits>

using namespace tracktest;

namespace {

class TrackSend : public TrackExchangeTest {
protected:
    // Each call makes a new operation from the record, the fixture's single builder and the
    // session; nothing runs until the test passes the operation to run.
    std::shared_ptr<VelkoraTrackOperation> send(const VelkoraTrackParams& record) {
        return std::make_shared<VelkoraTrackOperation>(record, *builder_, session_);
    }

    // Initialised through trackBuilder(), so it carries replyQueue_ like every other builder of
    // the fixture.
    std::shared_ptr<VelkoraTrackTaskBuilder> builder_ = trackBuilder();
};

}  // namespace

TEST_F(TrackSend, TheRecordIsPostedAsItsJSONObjectAndAcknowledgedWithAReply) {
    services_.reply(kTrackPath, StubReply::json(200, R"({"status": 1})"));
    auto r = record(VelkoraEventType::addItemToCart, cart());
    r->setSku("a");
    r->setOriginalPrice(19.99);
    auto operation = send(*r);
    const auto end = run(operation);
    EXPECT_FALSE(end.error);

    const auto output = operation->output();
    ASSERT_TRUE(output.isReady());
    ASSERT_TRUE(output.value()->isSuccess());
    // The body is not read: a reply always has the first status.
    EXPECT_EQ(output.value()->value()->status(), VelkoraTrackingResponseStatus::trackStatus0);

    const auto sent = services_.requests(kTrackPath);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].method, "POST");
    EXPECT_EQ(sent[0].header("Content-Type"), "application/json");
    const auto body = json::parse(sent[0].body);
    // The body must equal the record's own encoding, so any key the record leaves out is also
    // missing on the wire.
    EXPECT_EQ(body, *r->encode());
    EXPECT_EQ(body["event_type"], "ItemAdded");
    // 19.99 is sent as 1999 hundredths; truncating 19.99 times 100 would give 1998.
    EXPECT_EQ(body["original_price"], 1999);
    EXPECT_EQ(body["sku"], "a");
    EXPECT_FALSE(body.contains("coupon_code"));  // absent, never null
}

TEST_F(TrackSend, EveryOutcomeEndsInTheOutputAndNeverAsTheSendsError) {
    // A stub that is started and then stopped at once leaves a host and port with no listener; the
    // "connection refused" row points the tracking server at it.
    velkora::testing::StubServices closed;
    const auto closedHost = closed.hostPort();
    closed.stop();

    struct Row {
        const char* name;
        std::function<void(VelkoraTrackParams&)> arrange;
        // Checks the output: empty means a reply.
        std::function<void(const std::optional<platform::Error>&)> failure;
        std::size_t sent;
        // A dropped request on a kept-alive connection may be sent once more on a fresh one by
        // the transfer engine; such a row counts at least `sent`.
        bool atLeast = false;
    };
    // status(code) returns a checker that expects an HTTPStatusError with that code, and prints
    // the error's description when the check fails.
    auto status = [](int code) {
        return [code](const std::optional<platform::Error>& e) { EXPECT_EQ(statusOf(e), code) << platform::describe(e); };
    };
    auto urlError = [](const std::optional<platform::Error>& e) {
        EXPECT_NE(errorAs<platform::URLError>(e), nullptr) << platform::describe(e);
    };
    // Nothing resets stub replies or settings between rows, so the two rows after "connection
    // refused" run with the closed tracking server still set; both of them expect no request at
    // all.
    const std::vector<Row> rows = {
        {"empty body of 204", [&](auto&) { services_.reply(kTrackPath, StubReply::empty(204)); }, nullptr, 1},
        {"HTML body of 200",
         [&](auto&) { services_.reply(kTrackPath, StubReply::text(200, "<html>ok</html>", "text/html")); }, nullptr, 1},
        {"500 with a JSON body", [&](auto&) { services_.reply(kTrackPath, StubReply::json(500, R"({"status":0})")); },
         status(500), 1},
        {"404 error page", [&](auto&) { services_.reply(kTrackPath, StubReply::text(404, "<html/>", "text/html")); },
         status(404), 1},
        {"connection dropped", [&](auto&) { services_.reply(kTrackPath, StubReply::drop()); }, urlError, 1, true},
        {"connection refused",
         [&](auto&) { settings_.update([&](VelkoraSettings& s) { s.defaultTrackingServer = closedHost; }); }, urlError, 0},
        {"amount without hundredths: nothing sent",
         [&](VelkoraTrackParams& r) { r.setPurchaseAmount(std::numeric_limits<double>::infinity()); },
         [](const std::optional<platform::Error>& e) {
             // An infinite amount has no hundredths, so the record is unsendable and the send
             // fails with RequirementNotSatisfiedError before any request is made.
             EXPECT_NE(errorAs<platform::RequirementNotSatisfiedError>(e), nullptr) << platform::describe(e);
         },
         0},
        {"probe host unreachable: nothing sent",
         [&](auto&) {
             // A host under the reserved .invalid name never resolves, so the reachability probe
             // fails and the send ends as a connection error without posting.
             settings_.update([](VelkoraSettings& s) { s.reachabilityProbeURL = "https://no-such-host.invalid/"; });
         },
         [](const std::optional<platform::Error>& e) { EXPECT_EQ(kindOf(e), VelkoraErrors::Case::connection); }, 0},
    };
    // Running count of track requests, so each row is judged only on what it added; if the rows
    // before have sent two requests, before is 2, and a row that sends one more reads 3 - 2 = 1.
    std::size_t before = 0;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto r = record(VelkoraEventType::pageView, cart());
        row.arrange(*r);
        auto operation = send(*r);
        const auto end = run(operation);
        // The operation itself must end without an error; every outcome, including failures, is
        // reported through its output.
        EXPECT_FALSE(end.error) << platform::describe(end.error);
        const auto output = operation->output();
        ASSERT_TRUE(output.isReady());
        // A row with a failure checker expects a failed output whose error the checker inspects; a
        // row without one expects a successful reply.
        if (row.failure) {
            ASSERT_TRUE(output.value()->isFailure());
            row.failure(output.value()->error());
        } else {
            EXPECT_TRUE(output.value()->isSuccess());
        }
        const auto sent = services_.requests(kTrackPath).size();
        if (row.atLeast) {
            EXPECT_GE(sent - before, row.sent);
        } else {
            EXPECT_EQ(sent - before, row.sent);
        }
        before = sent;
    }
}

TEST_F(TrackSend, TheBuilderKeepsItsQueueAndDescribesOnlySendableRecords) {
    // Made directly with no queue set, so the queue it reports afterwards can only be the one
    // passed to build.
    VelkoraTrackTaskBuilder builder(environment_);
    auto r = record(VelkoraEventType::clearCart, cart());
    const auto description = builder.build(*r, replyQueue_);
    ASSERT_TRUE(description);
    EXPECT_EQ(builder.queue(), replyQueue_);
    EXPECT_EQ(description->queue(), replyQueue_);
    // The request goes to the track URL as a POST with no extra headers, and its parameters are
    // exactly the record's encoding.
    EXPECT_EQ(description->convertible(), VelkoraUrls::APIDestanations::Urls::track());
    EXPECT_EQ(description->method(), platform::HTTPMethod::post);
    EXPECT_TRUE(description->headers().empty());
    EXPECT_EQ(description->parameters(), *r->encode());

    // A NaN discount makes the record unsendable, so build returns nothing, yet it still stores
    // the null queue it was given.
    r->setCartDiscountValue(std::nan(""));
    EXPECT_FALSE(builder.build(*r, nullptr));
    EXPECT_EQ(builder.queue(), nullptr);  // kept even when nothing is built

    r->setCartDiscountValue(2.5);  // a usable amount makes the record sendable again
    EXPECT_TRUE(builder.build(*r));
}

TEST_F(TrackSend, TheParseStepAcknowledgesAnyBodyOfASuccessfulStatusOnly) {
    struct Row {
        const char* name;
        std::optional<VelkoraDataPayloadResponse> input;
        std::optional<int> status;                 // an HTTP status error
        std::optional<VelkoraErrors::Case> kind;   // a library error
    };
    // The parse step gets its input directly, without the network: a body of any kind under 200 or
    // 201 is acknowledged with the first status, a missing body or missing response fails as
    // noData, and 302 or 500 fails as that HTTP status.
    const std::vector<Row> rows = {
        {"JSON with another status", VelkoraDataPayloadResponse(bytes(R"({"status": 1})"), httpResponse(200)), {}, {}},
        {"not JSON", VelkoraDataPayloadResponse(bytes("not json"), httpResponse(201)), {}, {}},
        {"empty body", VelkoraDataPayloadResponse(bytes(""), httpResponse(200)), {}, {}},
        {"no body", VelkoraDataPayloadResponse(std::nullopt, httpResponse(200)), {}, VelkoraErrors::Case::noData},
        {"no answer", std::nullopt, {}, VelkoraErrors::Case::noData},
        {"status 500", VelkoraDataPayloadResponse(bytes("{}"), httpResponse(500)), 500, {}},
        {"status 302", VelkoraDataPayloadResponse(bytes("{}"), httpResponse(302)), 302, {}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto parse = std::make_shared<VelkoraParseTrackOperation>(row.input);
        const auto end = run(parse);
        const auto output = parse->output();
        ASSERT_TRUE(output.isReady());
        // Here the failure is read from end.error, the parse operation's own error, unlike the
        // send operation above. Both status and kind are compared, so a row that expects one must
        // find the other empty.
        if (row.status || row.kind) {
            ASSERT_TRUE(output.value()->isFailure());
            EXPECT_EQ(statusOf(end.error), row.status);
            EXPECT_EQ(kindOf(end.error), row.kind);
        } else {
            ASSERT_TRUE(output.value()->isSuccess());
            EXPECT_EQ(output.value()->value()->status(), VelkoraTrackingResponseStatus::trackStatus0);
            EXPECT_FALSE(end.error);
        }
    }
}
