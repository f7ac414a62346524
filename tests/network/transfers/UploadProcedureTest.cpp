// The byte-upload request operation against the HTTPS stub services.
#include "TransfersTestSupport.hpp"

#include "network/VelkoraHTTPUploadProcedure.hpp"
#include "network/VelkoraURLTaskInformationUpload.hpp"
#include "platform/http/URLError.hpp"

namespace transfertest {
namespace {

using velkora::VelkoraHTTPUploadProcedure;
using velkora::VelkoraURLTaskInformationUpload;

// Fixture that builds upload descriptions for the stub endpoint and binds operations to the
// fixture's transfer session.
class UploadProcedure : public TransfersTest {
protected:
    // Copies the string into bytes; POST and no parameters by default, no extra headers, replies
    // on replyQueue_.
    std::shared_ptr<VelkoraURLTaskInformationUpload> description(
        std::string payload, std::optional<nlohmann::json> parameters = std::nullopt,
        platform::HTTPMethod method = platform::HTTPMethod::post) {
        return std::make_shared<VelkoraURLTaskInformationUpload>(
            endpoint(), platform::Data(payload.begin(), payload.end()), method, std::nullopt, std::move(parameters),
            replyQueue_);
    }
    std::shared_ptr<VelkoraHTTPUploadProcedure> operation(std::shared_ptr<VelkoraURLTaskInformationUpload> task) {
        return std::make_shared<VelkoraHTTPUploadProcedure>(std::move(task), transferSession_);
    }
};

TEST_F(UploadProcedure, SendsExactlyThePayloadAndNeverTheParameters) {
    services_.reply(kPath, StubReply::json(201, R"({"stored":true})"));
    const std::string payload = pattern(200 * 1024);  // binary, NUL bytes included
    for (const auto method : {platform::HTTPMethod::post, platform::HTTPMethod::put}) {
        // Parameters are given, but only the payload may be sent, for POST and for PUT alike.
        auto op = operation(description(payload, nlohmann::json{{"secret", "must not travel"}, {"n", 1}}, method));
        ASSERT_FALSE(nettest::run(op).error);
        const auto output = op->output();
        ASSERT_TRUE(output.isReady() && output.value()->isSuccess());
        EXPECT_EQ(output.value()->value()->response->statusCode(), 201);
        EXPECT_EQ(text(*output.value()->value()->payload), R"({"stored":true})");
    }
    const auto sent = services_.requests(kPath);
    // One request per method, in the order they were run.
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].method, "POST");
    EXPECT_EQ(sent[1].method, "PUT");
    for (const auto& request : sent) {
        EXPECT_TRUE(request.body == payload);
        EXPECT_EQ(request.path, kPath);  // no query either
        // Content-Length is the payload's byte count: 200 * 1024 = 204800.
        EXPECT_EQ(request.header("Content-Length"), std::to_string(payload.size()));
        EXPECT_FALSE(request.header("Content-Type"));  // no JSON encoding was applied
        // No header value carries the parameter text either.
        for (const auto& [name, value] : request.headers) EXPECT_EQ(value.find("must not travel"), std::string::npos);
    }
}

// Same table as the other operations: a non-2xx status such as 500 is a successful reply with its
// body, and cancellations finish without error and with a pending output.
TEST_F(UploadProcedure, OutcomesAsForADataRequest) {
    struct Row {
        const char* name;
        bool withDescription;
        StubReply reply;
        bool cancelBefore;
        bool cancelDuring;
        bool outputPending;
        std::function<bool(const platform::Error&)> expected;  // null: no error
        int status;                                            // of a success
        std::string body;
    };
    auto requirement = [](const platform::Error& e) { return e.is<platform::RequirementNotSatisfiedError>(); };
    auto lost = [](const platform::Error& e) { return e.is<platform::URLError>(); };
    const std::vector<Row> rows = {
        {"cancelled before it runs", true, StubReply::json(200, "{}"), true, false, true, nullptr, 0, ""},
        {"no description", false, StubReply::json(200, "{}"), false, false, false, requirement, 0, ""},
        {"connection reset", true, StubReply::reset(), false, false, false, lost, 0, ""},
        {"status 500 is a reply", true, StubReply::json(500, R"({"error":"down"})"), false, false, false, nullptr, 500,
         R"({"error":"down"})"},
        {"status 204 without a body", true, StubReply::empty(204), false, false, false, nullptr, 204, ""},
        {"cancelled during the transfer", true, StubReply::stall(), false, true, true, nullptr, 0, ""},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        services_.reply(kPath, row.reply);
        const auto before = services_.requests(kPath).size();
        auto op = operation(row.withDescription ? description("payload") : nullptr);
        if (row.cancelBefore) op->cancel();
        auto finished = start(op);
        if (row.cancelDuring) {
            ASSERT_TRUE(services_.waitForRequests(kPath, before + 1));
            op->cancel();
        }
        const auto end = nettest::await(finished);
        ASSERT_TRUE(end.finished);
        if (row.expected) {
            ASSERT_TRUE(end.error);
            EXPECT_TRUE(row.expected(*end.error)) << end.error->bridged().localizedDescription();
        } else {
            EXPECT_FALSE(end.error);
        }
        const auto output = op->output();
        EXPECT_EQ(output.isPending(), row.outputPending);
        // A ready success carries the row's status and body; 204 yields an empty but present
        // payload.
        if (output.isReady() && output.value()->isSuccess()) {
            EXPECT_EQ(output.value()->value()->response->statusCode(), row.status);
            ASSERT_TRUE(output.value()->value()->payload);
            EXPECT_EQ(text(*output.value()->value()->payload), row.body);
        } else if (output.isReady()) {
            EXPECT_EQ(output.value()->error()->bridged(), end.error->bridged());
        }
        // Unlike the other tables, sending is derived: every row with a description that is not
        // cancelled beforehand sends.
        const bool sends = row.withDescription && !row.cancelBefore;
        // A connection that dies unanswered may be tried once more by the transport.
        const auto sent = services_.requests(kPath).size() - before;
        if (sends) {
            EXPECT_GE(sent, 1u);
        } else {
            EXPECT_EQ(sent, 0u);
        }
    }
}

// A bad host fails before anything is sent, with the client's badURL error, and unlike a
// cancellation it sets the output.
TEST_F(UploadProcedure, AnEndpointWithoutAURLFailsWithTheClientsError) {
    pointEndpointAt("not a host/");
    auto op = operation(description("payload"));
    const auto end = nettest::run(op);
    // Null when the run ended without an error or with one that is not a URLError.
    const auto* error = nettest::errorAs<platform::URLError>(end.error);
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(error->code(), platform::URLError::badURL);
    EXPECT_TRUE(op->output().isReady());
    EXPECT_TRUE(services_.requests().empty());
}

// A cancel after the transfer completed but before the reply is handled keeps the upload's
// success.
TEST_F(UploadProcedure, ATransferThatEndedBeforeTheCancellationKeepsItsSuccess) {
    services_.reply(kPath, StubReply::json(200, R"({"late":true})"));
    std::promise<void> release;
    auto released = release.get_future().share();
    // Blocks the reply queue so the operation's reply waits until release.
    replyQueue_->async([released] { released.wait(); });
    std::promise<void> transferEnded;
    OnNotification onComplete(platform::RequestNotification::didComplete, [&](const auto&) { transferEnded.set_value(); });

    auto op = operation(description("payload"));
    auto finished = start(op);
    ASSERT_EQ(transferEnded.get_future().wait_for(30s), std::future_status::ready);
    // Cancels while the reply is still queued, then unblocks the queue.
    op->cancel();
    release.set_value();

    EXPECT_FALSE(nettest::await(finished).error);
    const auto output = op->output();
    ASSERT_TRUE(output.isReady() && output.value()->isSuccess());
    EXPECT_EQ(text(*output.value()->value()->payload), R"({"late":true})");
}

}  // namespace
}  // namespace transfertest
