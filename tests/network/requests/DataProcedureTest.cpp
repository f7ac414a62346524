// The data request operation against the HTTPS stub services.
#include "network/NetworkTestSupport.hpp"

#include "network/VelkoraHTTPDataProcedure.hpp"
#include "network/VelkoraURLTaskInformationData.hpp"
#include "platform/http/Request.hpp"
#include "platform/http/URLError.hpp"
#include "platform/notifications/NotificationCenter.hpp"

#include <nlohmann/json.hpp>

#include <atomic>

using namespace velkora;
using namespace nettest;
using platform::Data;
using platform::PendingResult;
using Urls = VelkoraUrls::APIDestanations::Urls;
using velkora::testing::StubReply;

namespace {

// description builds a POST task for one endpoint, delivering on the fixture's reply queue, with
// optional JSON parameters and headers. operation wraps a task with the fixture's session.
class DataProcedure : public StubbedNetworkTest {
protected:
    // The default endpoint is connect, which these tests serve at "/connectV1".
    std::shared_ptr<VelkoraURLTaskInformationData> description(
        std::optional<nlohmann::json> parameters = std::nullopt, std::map<std::string, std::string> headers = {},
        Urls::Case endpoint = Urls::Case::connect) {
        return std::make_shared<VelkoraURLTaskInformationData>(Urls(endpoint), platform::HTTPMethod::post,
                                                               std::move(headers), std::move(parameters), nullptr,
                                                               replyQueue_);
    }

    std::shared_ptr<VelkoraHTTPDataProcedure> operation(std::shared_ptr<VelkoraURLTaskInformationData> task) {
        return std::make_shared<VelkoraHTTPDataProcedure>(std::move(task), session_);
    }
};

// Runs when a notification of `name` is posted, while it lives.
class OnNotification {
public:
    // Registers with the default center on construction and unregisters in the destructor, so the
    // action runs only for notifications posted while this object lives. Notifications that carry
    // no request under the task key are ignored.
    OnNotification(const char* name, std::function<void(const std::shared_ptr<platform::Request>&)> action)
        : token_(platform::NotificationCenter::defaultCenter().addObserver(
              name, [action = std::move(action)](const platform::Notification& n) {
                  if (const auto* task = n.value<std::shared_ptr<platform::Request>>(
                          platform::RequestNotification::taskKey)) {
                      action(*task);
                  }
              })) {}
    ~OnNotification() { platform::NotificationCenter::defaultCenter().removeObserver(token_); }

private:
    platform::NotificationCenter::Token token_;
};

// Exposes execute, so the operation can send without a queue holding it, and records where
// the output is written.
class ExposedDataProcedure : public VelkoraHTTPDataProcedure {
public:
    using VelkoraHTTPDataProcedure::VelkoraHTTPDataProcedure;
    using VelkoraHTTPDataProcedure::execute;

    // Records whether the output was written on the main queue, then stores it through the base
    // class so output() still works. The flag is atomic because it is written on the delivery
    // thread and read by the test.
    void setOutput(PendingResult<VelkoraDataPayloadResponse> value) override {
        outputOnMainQueue = platform::DispatchQueue::main()->isCurrent();
        VelkoraHTTPDataProcedure::setOutput(std::move(value));
    }
    std::atomic<bool> outputOnMainQueue{false};
};

// Copies the bytes into a string, one char per byte, for comparing payloads with expected text.
std::string text(const Data& data) { return std::string(data.begin(), data.end()); }

}  // namespace

// An HTTP status never fails the operation: any reply that arrives is stored as a success carrying
// the body bytes and the response. A 204 with no body gives an empty payload, not an absent one.
TEST_F(DataProcedure, EveryReceivedReplyIsASuccessWhateverItsStatus) {
    struct Row {
        const char* path;
        StubReply reply;
        int status;
        std::string body;
    };
    const std::vector<Row> rows = {
        {"/connectV1", StubReply::json(200, R"({"ok":true})"), 200, R"({"ok":true})"},
        {"/getIncentiveV1", StubReply::json(500, R"({"error":"down"})"), 500, R"({"error":"down"})"},
        {"/reporting/put/v3", StubReply::text(404, "<html>missing</html>", "text/html"), 404, "<html>missing</html>"},
        {"/velkora/v1/collect", StubReply::empty(204), 204, ""},
    };
    // endpoints[i] pairs with rows[i], whose path is where the stub serves that endpoint, so the
    // two arrays must stay in the same order.
    const Urls::Case endpoints[] = {Urls::Case::connect, Urls::Case::incentive, Urls::Case::track,
                                    Urls::Case::collect};
    for (std::size_t i = 0; i < rows.size(); ++i) {
        SCOPED_TRACE(rows[i].path);
        services_.reply(rows[i].path, rows[i].reply);
        auto op = operation(description(std::nullopt, {}, endpoints[i]));
        const auto end = run(op);
        EXPECT_FALSE(end.error);
        const auto output = op->output();
        ASSERT_TRUE(output.isReady());
        const auto* received = output.value()->value();
        ASSERT_NE(received, nullptr);
        ASSERT_TRUE(received->payload);
        EXPECT_EQ(text(*received->payload), rows[i].body);
        ASSERT_TRUE(received->response);
        EXPECT_EQ(received->response->statusCode(), rows[i].status);
        EXPECT_EQ(services_.requests(rows[i].path).size(), 1u);
    }
}

// Two posts to the same endpoint. The first has no parameters but a custom header; the second has
// a JSON parameter object.
TEST_F(DataProcedure, SendsThePostWithItsJSONBodyAndHeaders) {
    services_.reply("/connectV1", StubReply::json(200, "{}"));

    auto op = operation(description(std::nullopt, {{"X-Velkora-Test", "yes"}}));
    ASSERT_FALSE(run(op).error);
    op = operation(description(nlohmann::json{{"accountId", "acc"}, {"n", 2}}));
    ASSERT_FALSE(run(op).error);

    const auto sent = services_.requests("/connectV1");
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].method, "POST");
    EXPECT_EQ(sent[0].body, "{}");  // no parameters: the empty JSON object
    EXPECT_EQ(sent[0].header("Content-Type"), "application/json");
    EXPECT_EQ(sent[0].header("X-Velkora-Test"), "yes");
    // Only the presence of User-Agent is checked, not its value.
    EXPECT_TRUE(sent[0].header("User-Agent"));
    EXPECT_EQ(nlohmann::json::parse(sent[1].body), (nlohmann::json{{"accountId", "acc"}, {"n", 2}}));
}

// Transport and encoding failures do fail the operation. The HTTP client's error becomes both the
// operation's error and the output's failure.
TEST_F(DataProcedure, FailuresCarryTheClientsErrorUnchanged) {
    // A refused connection: stub services that no longer listen.
    velkora::testing::StubServices closed;
    // The host and port are read before stopping, so the refused row targets a port that was
    // listening and is now closed.
    const auto closedHost = closed.hostPort();
    closed.stop();
    // The drop reply is set once, before the table; only the first row reaches the services.
    services_.reply("/connectV1", StubReply::drop());

    struct Row {
        const char* name;
        std::function<void()> arrange;
        std::shared_ptr<VelkoraURLTaskInformationData> task;
        std::int64_t urlErrorCode;  // 0: an error of another kind
    };
    const std::vector<Row> rows = {
        {"connection dropped", [] {}, description(), 0},
        {"connection refused",
         [&] { settings_.update([&](VelkoraSettings& s) { s.defaultServer = closedHost; }); },
         description(), platform::URLError::cannotConnectToHost},
        {"parameters that are not an object", [] {}, description(nlohmann::json::array({1, 2})), 0},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // The refused row changes the default server and leaves it changed. The parameters row
        // must still end with a client error rather than a refused connection, so a non-object
        // parameter value is rejected before any connection is made.
        row.arrange();
        auto op = operation(row.task);
        const auto end = run(op);
        ASSERT_TRUE(end.error);
        const auto output = op->output();
        ASSERT_TRUE(output.isReady());
        ASSERT_TRUE(output.value()->isFailure());
        // as returns null for errors of other kinds. A dropped connection must still give a URL
        // error, though its code is not pinned.
        const auto* urlError = end.error->as<platform::URLError>();
        if (row.urlErrorCode != 0) {
            ASSERT_NE(urlError, nullptr);
            EXPECT_EQ(urlError->code(), row.urlErrorCode);
        } else if (std::string(row.name) == "connection dropped") {
            EXPECT_NE(urlError, nullptr);
        } else {
            EXPECT_TRUE(end.error->is<platform::HTTPClientError>());
        }
        // The output's failure is the operation's error.
        EXPECT_EQ(output.value()->error()->bridged(), end.error->bridged());
    }
    EXPECT_EQ(services_.requests("/connectV1").size(), 1u);  // only the dropped one reached the services
}

// A null task is an unmet requirement. The operation ends with RequirementNotSatisfiedError,
// stores the same kind as its output's failure, and sends nothing.
TEST_F(DataProcedure, WithoutADescriptionNothingIsSentAndTheRequirementIsNotSatisfied) {
    auto op = operation(nullptr);
    const auto end = run(op);
    EXPECT_NE(errorAs<platform::RequirementNotSatisfiedError>(end.error), nullptr);
    const auto output = op->output();
    ASSERT_TRUE(output.isReady());
    EXPECT_TRUE(output.value()->error()->is<platform::RequirementNotSatisfiedError>());
    EXPECT_TRUE(services_.requests().empty());
}

// A cancel before the run sends nothing and leaves the output pending. The cancel is not reported
// as an error.
TEST_F(DataProcedure, CancelledBeforeItRunsItSendsNothingAndFinishesQuietly) {
    services_.reply("/connectV1", StubReply::json(200, "{}"));
    auto op = operation(description());
    op->cancel();
    const auto end = run(op);
    EXPECT_FALSE(end.error);
    EXPECT_TRUE(op->output().isPending());
    EXPECT_TRUE(services_.requests().empty());
}

// The stall keeps the transfer open, so the cancel lands mid-transfer. The request must be
// cancelled exactly once, counted through didCancel, and the operation must end without error and
// with a pending output.
TEST_F(DataProcedure, CancelledDuringTheTransferItCancelsTheRequestAndFinishesQuietly) {
    services_.reply("/connectV1", StubReply::stall());
    std::atomic<int> cancelled{0};
    OnNotification onCancel(platform::RequestNotification::didCancel, [&](const auto&) { ++cancelled; });

    auto op = operation(description());
    auto finished = whenFinished(op);
    // Runs on a queue instead of through run, so this thread can wait for the request to arrive
    // and then cancel.
    static auto* queue = new platform::OperationQueue();
    queue->addOperation(op);
    // Cancelling only after the stub has seen the request ensures the transfer had started.
    ASSERT_TRUE(services_.waitForRequests("/connectV1", 1));
    op->cancel();
    const auto end = await(finished);
    EXPECT_FALSE(end.error);
    EXPECT_TRUE(op->output().isPending());
    EXPECT_EQ(cancelled.load(), 1);
}

// A cancel after the transfer has completed without error, but before delivery, does not discard
// the reply; the output still holds the success.
TEST_F(DataProcedure, CancelledAfterTheTransferEndedWithoutErrorItKeepsTheReply) {
    services_.reply("/connectV1", StubReply::json(200, R"({"late":true})"));
    // Hold the reply queue, so the answer is known but not yet delivered when the cancel comes.
    std::promise<void> release;
    auto released = release.get_future().share();
    // Queued first, this block holds the reply queue until release is set, so delivery queued
    // behind it waits. The order of transfer end, cancel, then release puts the cancel between
    // completion and delivery.
    replyQueue_->async([released] { released.wait(); });
    std::promise<void> transferEnded;
    OnNotification onComplete(platform::RequestNotification::didComplete,
                              [&](const auto&) { transferEnded.set_value(); });

    auto op = operation(description());
    auto finished = whenFinished(op);
    static auto* queue = new platform::OperationQueue();
    queue->addOperation(op);
    ASSERT_EQ(transferEnded.get_future().wait_for(30s), std::future_status::ready);
    op->cancel();
    release.set_value();

    const auto end = await(finished);
    EXPECT_FALSE(end.error);
    const auto output = op->output();
    ASSERT_TRUE(output.isReady());
    ASSERT_TRUE(output.value()->isSuccess());
    EXPECT_EQ(text(*output.value()->value()->payload), R"({"late":true})");
}

// A cancel the operation did not ask for, here from a didResume observer, is not treated as a
// quiet cancel. The URL error with the cancelled code becomes the operation's error, and the
// output is ready.
TEST_F(DataProcedure, ACancelledURLErrorNotAskedForByTheOperationIsAFailure) {
    services_.reply("/connectV1", StubReply::stall());
    // Someone else cancels the transfer as soon as it starts.
    OnNotification onResume(platform::RequestNotification::didResume,
                            [](const std::shared_ptr<platform::Request>& request) { request->cancel(); });
    auto op = operation(description());
    const auto end = run(op);
    const auto* error = errorAs<platform::URLError>(end.error);
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(error->code(), platform::URLError::cancelled);
    ASSERT_TRUE(op->output().isReady());
}

// With the task's queue cleared, the output is written on the main queue, as recorded by the
// overridden setOutput.
TEST_F(DataProcedure, WithoutAReplyQueueTheAnswerComesOnTheMainQueue) {
    services_.reply("/connectV1", StubReply::json(200, "{}"));
    auto task = description();
    task->setQueue(nullptr);
    auto op = std::make_shared<ExposedDataProcedure>(task, session_);
    ASSERT_FALSE(run(op).error);
    EXPECT_TRUE(op->outputOnMainQueue.load());
    EXPECT_TRUE(op->output().isReady());
}

// The transfer holds no strong reference to the operation. Once execute has sent and the last
// shared_ptr is dropped, the operation is destroyed at once, and the later completion has nothing
// to deliver to.
TEST_F(DataProcedure, APendingTransferDoesNotKeepAReleasedOperationAlive) {
    // The 300ms delay keeps the reply from arriving before op.reset(), so the release happens
    // while the transfer is still pending.
    services_.reply("/connectV1", StubReply::json(200, "{}").after(300ms));
    std::promise<void> transferEnded;
    OnNotification onComplete(platform::RequestNotification::didComplete,
                              [&](const auto&) { transferEnded.set_value(); });

    auto op = std::make_shared<ExposedDataProcedure>(description(), session_);
    std::weak_ptr<ExposedDataProcedure> watch = op;
    op->execute();  // sends; nothing but this test holds the operation
    op.reset();
    EXPECT_TRUE(watch.expired());  // released while its transfer is still pending

    ASSERT_EQ(transferEnded.get_future().wait_for(30s), std::future_status::ready);
    replyQueue_->sync([] {});  // the completion has run, and found no operation
    EXPECT_EQ(services_.requests("/connectV1").size(), 1u);
}
