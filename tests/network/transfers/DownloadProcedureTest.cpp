// The download request operation against the HTTPS stub services.
#include "TransfersTestSupport.hpp"

#include "network/VelkoraHTTPDownloadProcedure.hpp"
#include "network/VelkoraURLTaskInformationDownload.hpp"
#include "platform/http/FileTransferError.hpp"
#include "platform/http/URLError.hpp"

namespace transfertest {
namespace {

using velkora::VelkoraDownloadPayloadResponse;
using velkora::VelkoraHTTPDownloadProcedure;
using velkora::VelkoraURLTaskInformationDownload;

// Fixture that builds download descriptions aimed at the stub endpoint and wraps them in
// operations bound to the fixture's transfer session, so every test gets the same wiring.
class DownloadProcedure : public TransfersTest {
protected:
    // Builds a POST description that writes the body to `to`; the two empty optionals stand where
    // the last test passes a headers map and JSON parameters, and replies are delivered on
    // replyQueue_.
    std::shared_ptr<VelkoraURLTaskInformationDownload> description(fs::path to) {
        return std::make_shared<VelkoraURLTaskInformationDownload>(endpoint(), std::move(to), platform::HTTPMethod::post,
                                                                   std::nullopt, std::nullopt, nullptr, replyQueue_);
    }
    // A null task is passed through unchanged, which is how the "no description" row reaches the
    // requirement error.
    std::shared_ptr<VelkoraHTTPDownloadProcedure> operation(std::shared_ptr<VelkoraURLTaskInformationDownload> task) {
        return std::make_shared<VelkoraHTTPDownloadProcedure>(std::move(task), transferSession_);
    }
};

// Records on which queue the output is written.
class WatchedDownloadProcedure : public VelkoraHTTPDownloadProcedure {
public:
    using VelkoraHTTPDownloadProcedure::VelkoraHTTPDownloadProcedure;
    // Captures whether the main queue is current at the moment the output is set, then defers to
    // the base class so the output is still stored.
    void setOutput(platform::PendingResult<VelkoraDownloadPayloadResponse> value) override {
        outputOnMainQueue = platform::DispatchQueue::main()->isCurrent();
        VelkoraHTTPDownloadProcedure::setOutput(std::move(value));
    }
    // Atomic because it is written on whichever queue sets the output and read afterwards on the
    // test thread.
    std::atomic<bool> outputOnMainQueue{false};
};

// Each row gives a stub reply and the status and file content expected afterwards; any status, 404
// included, counts as a finished download with no error, and its body is stored.
TEST_F(DownloadProcedure, TheBodyLandsAtTheDestinationReplacingTheOldFileWhateverTheStatus) {
    // The "new/folders" parents do not exist at first, so the first row checks that missing
    // folders are created.
    const auto target = files_.path() / "new" / "folders" / "config.json";
    struct Row {
        const char* name;
        StubReply reply;
        int status;
        std::string body;
        bool oldFile;
    };
    // 2 * 1024 * 1024 = 2,097,152 bytes, so the first row also covers a large body.
    const std::string big = pattern(2 * 1024 * 1024);
    const std::vector<Row> rows = {
        {"folders made", StubReply::text(200, big, "application/octet-stream"), 200, big, false},
        {"old file replaced", StubReply::json(200, R"({"v":2})"), 200, R"({"v":2})", true},
        {"error status stored", StubReply::json(404, R"({"error":"missing"})"), 404, R"({"error":"missing"})", true},
        {"empty body", StubReply::empty(204), 204, "", true},
    };
    // Every row shares one target, so a row finds whatever the previous row left there.
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Rows with oldFile put known content in place first, so replacement is checked against
        // it.
        if (row.oldFile) writeFile(target, "old content");
        services_.reply(kPath, row.reply);
        auto op = operation(description(target));
        const auto end = nettest::run(op);
        EXPECT_FALSE(end.error);
        const auto output = op->output();
        ASSERT_TRUE(output.isReady());
        // The first value() is the result and the second its success value, null when the result
        // is a failure.
        const auto* received = output.value()->value();
        ASSERT_NE(received, nullptr);
        EXPECT_EQ(received->payload, target);
        ASSERT_TRUE(received->response);
        EXPECT_EQ(received->response->statusCode(), row.status);
        // EXPECT_TRUE on == keeps the 2 MiB strings out of the failure message, which EXPECT_EQ
        // would print.
        EXPECT_TRUE(readFile(target) == row.body);
        // Only the destination may remain in its folder: no temporary or partial file is left
        // beside it.
        EXPECT_EQ(entries(target.parent_path()), std::vector<std::string>{"config.json"});
    }
}

// Each row says whether a request reaches the stub, whether the output stays pending and which
// error, if any, the run ends with.
TEST_F(DownloadProcedure, OutcomesOfFailuresAndCancellations) {
    const auto target = files_.path() / "config.json";
    struct Row {
        const char* name;
        std::function<std::shared_ptr<VelkoraHTTPDownloadProcedure>()> make;
        StubReply reply;
        bool cancelBefore;
        bool cancelDuring;
        bool outputPending;
        std::function<bool(const platform::Error&)> expected;  // null: no error
        bool sends;
    };
    auto requirement = [](const platform::Error& e) { return e.is<platform::RequirementNotSatisfiedError>(); };
    auto urlError = [](const platform::Error& e) { return e.is<platform::URLError>(); };
    // Only a directory-creation failure matches; the destination row asks for a folder where
    // old.txt is a plain file.
    auto fileError = [](const platform::Error& e) {
        const auto* error = e.as<platform::FileTransferError>();
        return error != nullptr && error->kind() == platform::FileTransferError::cannotCreateDirectory;
    };
    // Both cancellation rows expect no error and a pending output: cancelling finishes the
    // operation without setting a result.
    const std::vector<Row> rows = {
        {"cancelled before it runs", [&] { return operation(description(target)); }, StubReply::json(200, "{}"), true,
         false, true, nullptr, false},
        {"no description", [&] { return operation(nullptr); }, StubReply::json(200, "{}"), false, false, false,
         requirement, false},
        {"connection dropped", [&] { return operation(description(target)); }, StubReply::drop(), false, false, false,
         urlError, true},
        {"body cut short", [&] { return operation(description(target)); },
         StubReply::truncated(200, pattern(64 * 1024), 1000), false, false, false, urlError, true},
        {"destination cannot be written", [&] { return operation(description(files_.path() / "old.txt" / "x")); },
         StubReply::json(200, "{}"), false, false, false, fileError, true},
        {"cancelled during the transfer", [&] { return operation(description(target)); }, StubReply::stall(), false,
         true, true, nullptr, true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Both files are rewritten every row so the final checks show that no failure touched
        // them.
        writeFile(target, "old content");
        writeFile(files_.path() / "old.txt", "a file where a folder would be");
        services_.reply(kPath, row.reply);
        // The stub keeps the requests of earlier rows, so sends are counted from this baseline.
        const auto before = services_.requests(kPath).size();
        auto op = row.make();
        if (row.cancelBefore) op->cancel();
        auto finished = start(op);
        if (row.cancelDuring) {
            // The stalled reply holds the connection open; cancelling only after the stub has seen
            // the request puts the cancel in the middle of the transfer.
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
        // When a result was set it must be a failure carrying the same error the run ended with.
        EXPECT_EQ(output.isPending(), row.outputPending);
        if (output.isReady()) {
            ASSERT_TRUE(output.value()->isFailure());
            EXPECT_EQ(output.value()->error()->bridged(), end.error->bridged());
        }
        // A connection that dies unanswered may be tried once more by the transport.
        const auto sent = services_.requests(kPath).size() - before;
        if (row.sends) {
            EXPECT_GE(sent, 1u);
        } else {
            EXPECT_EQ(sent, 0u);
        }
        // The old file is untouched and nothing is left beside it.
        EXPECT_EQ(readFile(target), "old content");
        // old.txt is the file written above; any other name would be a leftover temporary or
        // partial file.
        EXPECT_EQ(entries(files_.path()), (std::vector<std::string>{"config.json", "old.txt"}));
    }
}

// A cancel that arrives after the transfer completed but before the reply is delivered must not
// turn the success into a cancellation.
TEST_F(DownloadProcedure, ATransferThatEndedBeforeTheCancellationKeepsItsSuccess) {
    services_.reply(kPath, StubReply::json(200, R"({"late":true})"));
    std::promise<void> release;
    auto released = release.get_future().share();
    // Blocks the reply queue until release, so the operation's reply cannot be handled yet.
    replyQueue_->async([released] { released.wait(); });
    std::promise<void> transferEnded;
    // Signals on the request's didComplete notification, i.e. when the transport has finished.
    OnNotification onComplete(platform::RequestNotification::didComplete, [&](const auto&) { transferEnded.set_value(); });

    auto op = operation(description(files_.path() / "late.json"));
    auto finished = start(op);
    ASSERT_EQ(transferEnded.get_future().wait_for(30s), std::future_status::ready);
    // Cancels while the reply is still waiting behind the blocked queue, then unblocks it.
    op->cancel();
    release.set_value();

    const auto end = nettest::await(finished);
    EXPECT_FALSE(end.error);
    const auto output = op->output();
    ASSERT_TRUE(output.isReady() && output.value()->isSuccess());
    EXPECT_EQ(output.value()->value()->payload, files_.path() / "late.json");
    EXPECT_EQ(readFile(files_.path() / "late.json"), R"({"late":true})");
}

// The destination is read when the body arrives, not when the request is made.
TEST_F(DownloadProcedure, ADestinationChangedBeforeTheBodyArrivedIsWhereTheFileGoes) {
    // Holding the reply 300 ms leaves time to change the destination after the request reached the
    // stub.
    services_.reply(kPath, StubReply::json(200, R"({"moved":true})").after(300ms));
    auto task = description(files_.path() / "first.json");
    auto op = operation(task);
    auto finished = start(op);
    ASSERT_TRUE(services_.waitForRequests(kPath, 1));
    task->setDestination(files_.path() / "elsewhere" / "second.json");
    ASSERT_FALSE(nettest::await(finished).error);
    EXPECT_EQ(op->output().value()->value()->payload, files_.path() / "elsewhere" / "second.json");
    EXPECT_EQ(readFile(files_.path() / "elsewhere" / "second.json"), R"({"moved":true})");
    // Nothing is written at the first destination.
    EXPECT_FALSE(fs::exists(files_.path() / "first.json"));
}

TEST_F(DownloadProcedure, ParametersAndHeadersGoOutAndWithoutAQueueTheAnswerComesOnTheMainQueue) {
    services_.reply(kPath, StubReply::json(200, "[]"));
    // Headers and JSON parameters are given here, and the last argument, where description()
    // passes replyQueue_, is null.
    auto task = std::make_shared<VelkoraURLTaskInformationDownload>(
        endpoint(), files_.path() / "out.json", platform::HTTPMethod::post,
        std::map<std::string, std::string>{{"X-Download", "1"}}, nlohmann::json{{"accountId", "acc"}}, nullptr,
        nullptr);
    auto op = std::make_shared<WatchedDownloadProcedure>(task, transferSession_);
    ASSERT_FALSE(nettest::run(op).error);
    // With no reply queue the output is set on the main queue.
    EXPECT_TRUE(op->outputOnMainQueue.load());
    const auto sent = services_.requests(kPath);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].method, "POST");
    // The parameters travel as the JSON body of the POST, with a JSON content type, next to the
    // custom header.
    EXPECT_EQ(sent[0].body, R"({"accountId":"acc"})");
    EXPECT_EQ(sent[0].header("Content-Type"), "application/json");
    EXPECT_EQ(sent[0].header("X-Download"), "1");
}

}  // namespace
}  // namespace transfertest
