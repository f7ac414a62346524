// The request-then-parse group against the HTTPS stub services.
#include "network/NetworkTestSupport.hpp"

#include "model/HTTPStatusError.hpp"
#include "model/VelkoraErrorsValue.hpp"
#include "network/VelkoraDataNetworkGroupOperation.hpp"
#include "network/VelkoraNetworkDataParserProcedure.hpp"
#include "platform/http/URLError.hpp"
#include "platform/operations/OperationError.hpp"
#include "support/Gate.hpp"

#include <nlohmann/json.hpp>

#include <atomic>

using namespace velkora;
using namespace nettest;
using platform::Data;
using platform::Result;
using Urls = VelkoraUrls::APIDestanations::Urls;
using velkora::testing::StubReply;

namespace {

// Counts the descriptions built across builders and their copies.
std::atomic<int> gBuilds{0};

// Posts {"text": record} to the connect endpoint; the record "no-description" gives none.
class TextBuilder final : public VelkoraNetworkingTaskBuilder<VelkoraURLTaskInformationData, std::string> {
public:
    using VelkoraNetworkingTaskBuilder::build;
    // Counts every call, including those that give no description, so tests can tell when the
    // group describes its request. Only the record "no-description" returns null.
    std::shared_ptr<VelkoraURLTaskInformationData> build(const std::string& for_,
                                                         std::shared_ptr<platform::DispatchQueue> queue) override {
        ++gBuilds;
        setQueue(queue);
        if (for_ == "no-description") return nullptr;
        return std::make_shared<VelkoraURLTaskInformationData>(Urls::connect(), platform::HTTPMethod::post,
                                                               std::nullopt, nlohmann::json{{"text", for_}}, nullptr,
                                                               std::move(queue));
    }
};

// Decodes {"value": text}; anything else is parseFailure. Counts its runs across instances.
std::atomic<int> gParses{0};

class ValueParser final : public VelkoraNetworkDataParserProcedure<std::string> {
protected:
    // Increments the global counter before parsing, so a count of zero proves the step never ran
    // in any parser instance.
    Result<std::string> performParseActionForResult(const Data& from) override {
        ++gParses;
        // With exceptions turned off, invalid bytes, an empty body among them, give a discarded
        // value that is not an object and so fall through to parseFailure.
        auto json = nlohmann::json::parse(from.begin(), from.end(), nullptr, false);
        if (json.is_object() && json.contains("value") && json["value"].is_string()) {
            return Result<std::string>::success(json["value"].get<std::string>());
        }
        return Result<std::string>::failure(toError(VelkoraErrors::parseFailure()));
    }
};

using Exchange = VelkoraDataNetworkGroupOperation<TextBuilder, std::string, ValueParser>;

// The counters are globals shared by all tests, so each fixture resets them; the builder is given
// the fixture's reply queue.
class DataNetworkGroup : public StubbedNetworkTest {
protected:
    DataNetworkGroup() {
        gParses = 0;
        gBuilds = 0;
        builder_.setQueue(replyQueue_);
    }

    // Every group gets a new parser instance, which is why parse runs are read from gParses rather
    // than from any one parser.
    std::shared_ptr<Exchange> exchange(const std::string& record = "hello") {
        return std::make_shared<Exchange>(record, session_, builder_, std::make_shared<ValueParser>());
    }

    TextBuilder builder_;
};

// Returns nullopt both for no error and for an error that is not a VelkoraErrors value, so a
// comparison with a case fails in either situation.
std::optional<VelkoraErrors::Case> kindOf(const std::optional<platform::Error>& error) {
    if (!error) return std::nullopt;
    auto kind = asVelkoraErrors(*error);
    return kind ? std::optional(kind->kind()) : std::nullopt;
}

}  // namespace

// A 200 reply with {"value":"ok"} ends the group without error and with output "ok", after exactly
// one request whose body is the record wrapped as {"text":"hello"}.
TEST_F(DataNetworkGroup, ADecodedReplyIsTheOutput) {
    services_.reply("/connectV1", StubReply::json(200, R"({"value":"ok"})"));
    auto group = exchange("hello");
    const auto end = run(group);
    EXPECT_FALSE(end.error);
    const auto output = group->output();
    ASSERT_TRUE(output.isReady());
    ASSERT_TRUE(output.value()->isSuccess());
    EXPECT_EQ(*output.value()->value(), "ok");
    const auto sent = services_.requests("/connectV1");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(nlohmann::json::parse(sent[0].body), (nlohmann::json{{"text", "hello"}}));
}

// Both the group's error and the failed output must pass the row's check. The parser runs once for
// 2xx replies and never for 500 or 404, which fail with HTTPStatusError first, even though the 500
// body would parse.
TEST_F(DataNetworkGroup, RepliesThatDoNotParseFailInTheOutputAndTheError) {
    struct Row {
        const char* name;
        StubReply reply;
        std::function<void(const std::optional<platform::Error>&)> check;
        int parses;
    };
    auto isParseFailure = [](const std::optional<platform::Error>& e) {
        EXPECT_EQ(kindOf(e), VelkoraErrors::Case::parseFailure);
    };
    // ASSERT_NE inside the returned checker leaves only that lambda, so the row loop goes on after
    // a failed check.
    auto isStatus = [](int status) {
        return [status](const std::optional<platform::Error>& e) {
            const auto* error = errorAs<HTTPStatusError>(e);
            ASSERT_NE(error, nullptr);
            EXPECT_EQ(error->statusCode(), status);
        };
    };
    const std::vector<Row> rows = {
        {"rejected body", StubReply::json(200, R"({"other":1})"), isParseFailure, 1},
        {"empty body handed over as empty bytes", StubReply::empty(200), isParseFailure, 1},
        {"500 with a body the parser would accept", StubReply::json(500, R"({"value":"ok"})"), isStatus(500), 0},
        {"404 error page", StubReply::text(404, "<html/>", "text/html"), isStatus(404), 0},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Reset for each row because the fixture resets the counter only once per test.
        gParses = 0;
        services_.reply("/connectV1", row.reply);
        auto group = exchange();
        const auto end = run(group);
        row.check(end.error);
        const auto output = group->output();
        ASSERT_TRUE(output.isReady());
        ASSERT_TRUE(output.value()->isFailure());
        row.check(output.value()->error());
        EXPECT_EQ(gParses.load(), row.parses);
    }
}

// Covers rows where no reply reaches the parser: a dropped connection after one request reaches
// the stub, a builder giving no description, a refused connection, an unresolvable probe host, and
// a probe URL without a host. Each must end with an error, a pending output and no parse.
TEST_F(DataNetworkGroup, WhenTheRequestFailsNothingIsParsedAndTheOutputStaysPending) {
    // A stub is started and then stopped so closedHost names a host and port with nothing
    // listening, for the refused row.
    velkora::testing::StubServices closed;
    const auto closedHost = closed.hostPort();
    closed.stop();

    struct Row {
        const char* name;
        std::function<void()> arrange;
        std::string record;
        std::size_t requestsSent;
    };
    const std::vector<Row> rows = {
        {"connection dropped", [&] { services_.reply("/connectV1", StubReply::drop()); }, "hello", 1},
        {"no description", [] {}, "no-description", 0},
        {"connection refused",
         [&] { settings_.update([&](VelkoraSettings& s) { s.defaultServer = closedHost; }); }, "hello", 0},
        {"probe host unreachable",
         [&] { settings_.update([](VelkoraSettings& s) { s.reachabilityProbeURL = "https://no-such-host.invalid/"; }); },
         "hello", 0},
        {"probe URL without host",
         [&] { settings_.update([](VelkoraSettings& s) { s.reachabilityProbeURL = "file:///probe"; }); }, "hello", 0},
    };
    // requests() accumulates over the fixture's stub, so each row compares the increase with
    // requestsSent.
    std::size_t sentBefore = 0;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Settings changed by one row stay in effect for the later rows; the probe rows expect no
        // request either way.
        row.arrange();
        auto group = exchange(row.record);
        const auto end = run(group);
        EXPECT_TRUE(end.error);
        EXPECT_TRUE(group->output().isPending());
        EXPECT_EQ(gParses.load(), 0);
        const auto sent = services_.requests().size();
        EXPECT_EQ(sent - sentBefore, row.requestsSent);
        sentBefore = sent;
    }
}

// A probe URL without a host ends in the connection error, possibly wrapped once in a
// cancelled-dependency or failed-dependency error, which are unwrapped in that order before the
// kind is checked.
TEST_F(DataNetworkGroup, AnUnreachableProbeHostEndsWithTheConnectionErrorOrOneCarryingIt) {
    settings_.update([](VelkoraSettings& s) { s.reachabilityProbeURL = "file:///probe"; });
    auto group = exchange();
    const auto end = run(group);
    ASSERT_TRUE(end.error);
    // Whichever child reported last: the request child's own error or the parser's, which carries it.
    std::optional<platform::Error> error = end.error;
    if (const auto* carried = errorAs<platform::CancelledDependencyError>(error)) error = carried->underlying();
    if (const auto* carried = errorAs<platform::FailedDependencyError>(error)) error = carried->underlying();
    EXPECT_EQ(kindOf(error), VelkoraErrors::Case::connection);
}

// Cancelling with an error ends the run with that error, while a plain cancel ends with no error.
// In both cases the output stays pending, and after both passes no request was sent and nothing
// was parsed.
TEST_F(DataNetworkGroup, CancelledBeforeItRunsNothingIsSentAndTheCancellationsErrorStays) {
    services_.reply("/connectV1", StubReply::json(200, R"({"value":"ok"})"));
    for (bool withError : {true, false}) {
        SCOPED_TRACE(withError);
        auto group = exchange();
        if (withError) {
            group->cancel(toError(VelkoraErrors::operationCanceled()));
        } else {
            group->cancel();
        }
        const auto end = run(group);
        EXPECT_EQ(kindOf(end.error), withError ? std::optional(VelkoraErrors::Case::operationCanceled) : std::nullopt);
        EXPECT_EQ(end.error.has_value(), withError);
        EXPECT_TRUE(group->output().isPending());
    }
    EXPECT_TRUE(services_.requests().empty());
    EXPECT_EQ(gParses.load(), 0);
}

// stall keeps the request open. The test waits until the stub has seen the request and only then
// cancels, so the cancellation lands mid-transfer.
TEST_F(DataNetworkGroup, CancelledDuringTheTransferTheRequestIsCancelledAndNothingParsed) {
    services_.reply("/connectV1", StubReply::stall());
    auto group = exchange();
    auto finished = whenFinished(group);
    static auto* queue = new platform::OperationQueue();
    queue->addOperation(group);
    ASSERT_TRUE(services_.waitForRequests("/connectV1", 1));
    group->cancel(toError(VelkoraErrors::operationCanceled()));
    const auto end = await(finished);
    EXPECT_EQ(kindOf(end.error), VelkoraErrors::Case::operationCanceled);
    EXPECT_TRUE(group->output().isPending());
    EXPECT_EQ(gParses.load(), 0);
}

// Changing the local string after the group is made does not reach the body: the request still
// carries "first".
TEST_F(DataNetworkGroup, TheDescriptionIsFixedWhenTheGroupIsMade) {
    services_.reply("/connectV1", StubReply::json(200, R"({"value":"ok"})"));
    std::string record = "first";
    auto group = exchange(record);
    record = "second";
    ASSERT_FALSE(run(group).error);
    const auto sent = services_.requests("/connectV1");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(nlohmann::json::parse(sent[0].body)["text"], "first");
}

// Made with a shared record, the group calls the builder only when it is about to send. That means
// no call at construction, one call when run, and none when it is cancelled first. The "no
// description" row builds once, sends nothing and ends with RequirementNotSatisfiedError, possibly
// wrapped in FailedDependencyError.
TEST_F(DataNetworkGroup, MadeWithASharedRecordItDescribesTheRequestOnlyWhenItIsAboutToSendIt) {
    services_.reply("/connectV1", StubReply::json(200, R"({"value":"ok"})"));
    struct Row {
        const char* name;
        std::string record;
        bool cancelFirst;
        int builds;
        std::size_t sent;
    };
    const std::vector<Row> rows = {
        {"sendable", "hello", false, 1, 1},
        {"no description", "no-description", false, 1, 0},
        {"cancelled before it runs", "hello", true, 0, 0},
    };
    std::size_t sentBefore = 0;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        gBuilds = 0;
        auto group = std::make_shared<Exchange>(std::make_shared<const std::string>(row.record), session_, builder_,
                                                std::make_shared<ValueParser>());
        EXPECT_EQ(gBuilds.load(), 0);
        if (row.cancelFirst) group->cancel();
        const auto end = run(group);
        EXPECT_EQ(gBuilds.load(), row.builds);
        const auto sent = services_.requests("/connectV1").size();
        EXPECT_EQ(sent - sentBefore, row.sent);
        sentBefore = sent;
        // row.name is a const char*, so it is compared through std::string to compare text rather
        // than pointers.
        if (row.name == std::string("sendable")) {
            EXPECT_FALSE(end.error);
            ASSERT_TRUE(group->output().isReady());
            EXPECT_EQ(*group->output().value()->value(), "ok");
        } else if (!row.cancelFirst) {
            // Whichever child reported last: the request's own error or the parser's, which carries it.
            std::optional<platform::Error> error = end.error;
            if (const auto* carried = errorAs<platform::FailedDependencyError>(error)) error = carried->underlying();
            EXPECT_NE(errorAs<platform::RequirementNotSatisfiedError>(error), nullptr);
            EXPECT_TRUE(group->output().isPending());
        }
    }
}

// A parse step can end before its request has reported finishing: one whose hand-over ran out of
// memory is failed at once, while the request goes on. The request, reporting last, succeeded;
// the group still ends with the parse step's error, or its call, with nothing parsed and no
// error, would get no report at all.
TEST_F(DataNetworkGroup, AParseStepThatFailedBeforeItsRequestEndedKeepsItsError) {
    // arrived tells the test the stub handler is running; release holds the reply back until the
    // parse step has already finished.
    velkora::testing::Gate arrived;
    velkora::testing::Gate release;
    services_.replyWith("/connectV1", [&](const velkora::testing::StubRequest&) {
        arrived.open();
        release.wait();
        return StubReply::json(200, R"({"value":"ok"})");
    });
    auto parse = std::make_shared<ValueParser>();
    auto group = std::make_shared<Exchange>(std::string("hello"), session_, builder_, parse);
    auto finished = start(group);

    ASSERT_TRUE(arrived.wait());
    parse->rescueLater();  // as the hand-over does when it cannot copy the reply
    // Blocking here before release fixes the order: the parse step ends first, then the request
    // reports success.
    parse->waitUntilFinished();
    release.open();
    const auto end = await(finished);
    // The request succeeded, yet the group must end with the parse step's UnknownError; the stub
    // still received exactly one request.
    EXPECT_NE(errorAs<platform::UnknownError>(end.error), nullptr);
    EXPECT_TRUE(group->output().isPending());
    EXPECT_EQ(gParses.load(), 0);
    EXPECT_EQ(services_.requests("/connectV1").size(), 1u);
}
