// The remote-configuration fetch against the HTTPS stub services.
#include "network/NetworkTestSupport.hpp"

#include "model/HTTPStatusError.hpp"
#include "model/VelkoraErrorsValue.hpp"
#include "network/VelkoraRemoteConfigurationsOperation.hpp"
#include "platform/operations/OperationLog.hpp"

#include <nlohmann/json.hpp>

#include <mutex>

using namespace velkora;
using namespace nettest;
using velkora::testing::StubReply;

namespace {

// The stub services answer and record requests by this path. Every test in this file keys its
// replies and its request lookups on it.
constexpr const char* kPath = "/velkora/v1/config";

// Collects the framework's log while it lives (logging switched on).
class LogCapture {
public:
    // Installs the sink before enabling logging, so logging is never on without a receiver. The
    // mutex is there because entries can arrive on threads other than the test's.
    LogCapture() {
        platform::OperationLog::setSink([this](const platform::LogEntry& entry) {
            std::lock_guard lock(mutex_);
            entries_.push_back(entry);
        });
        platform::OperationLog::setEnabled(true);
    }
    // Reverses the constructor's order: logging is switched off before the sink is cleared.
    ~LogCapture() {
        platform::OperationLog::setEnabled(false);
        platform::OperationLog::setSink({});
    }
    // Filters a copy under the lock, so a test can count error lines while other threads may still
    // be logging. Entries of any other severity are skipped.
    std::vector<platform::LogEntry> errors() {
        std::lock_guard lock(mutex_);
        std::vector<platform::LogEntry> found;
        for (const auto& entry : entries_) {
            if (entry.severity == platform::LogSeverity::error) found.push_back(entry);
        }
        return found;
    }

private:
    std::mutex mutex_;
    std::vector<platform::LogEntry> entries_;
};

// The fixture supplies services_, replyQueue_, session_, settings_ and run, which the tests below
// use.
class RemoteConfigurationExchange : public StubbedNetworkTest {
protected:
    // Builds a fresh operation on each call. The builder gets the fixture's reply queue, so the
    // result is delivered there. The default account matches the body expected in the first test.
    std::shared_ptr<VelkoraRemoteConfigurationsOperation> fetch(const std::string& accountId = "acc-1") {
        VelkoraRemoteConfigurationsTaskBuilder builder;
        builder.setQueue(replyQueue_);
        return std::make_shared<VelkoraRemoteConfigurationsOperation>(VelkoraRemoteConfigurationRequest(accountId),
                                                                      builder, session_);
    }
};

}  // namespace

// The stub answers with a 200 JSON reply. The fetch must decode three of its fields and send
// exactly one POST, whose JSON body holds the account id and the fixed operating-system value.
TEST_F(RemoteConfigurationExchange, AReplyIsFetchedAndDecoded) {
    services_.reply(kPath, StubReply::json(200, R"({"baseUrl":"main.remote","baseTrackUrl":"track.remote:8443",
        "trackSessionPercent":25})"));
    auto operation = fetch("acc-1");
    const auto end = run(operation);
    EXPECT_FALSE(end.error);
    const auto output = operation->output();
    // isReady means a result was stored, success or failure. value() then yields the decoded reply
    // only on success, hence the null check next.
    ASSERT_TRUE(output.isReady());
    const auto* reply = output.value()->value();
    ASSERT_NE(reply, nullptr);
    EXPECT_EQ(reply->baseUrl(), "main.remote");
    EXPECT_EQ(reply->baseTrackUrl(), "track.remote:8443");
    EXPECT_EQ(reply->trackSessionPercent(), 25);

    const auto sent = services_.requests(kPath);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].method, "POST");
    EXPECT_EQ(sent[0].header("Content-Type"), "application/json");
    // Compared as parsed JSON, so key order and whitespace in the sent body do not matter.
    EXPECT_EQ(nlohmann::json::parse(sent[0].body), (nlohmann::json{{"accountId", "acc-1"}, {"os", "iOS"}}));
}

// Each row stubs one reply that is not a usable configuration. The operation itself must finish
// without error while its output holds the failure. A non-2xx status gives an HTTP status error
// even when its body would decode; anything else gives a parse failure.
TEST_F(RemoteConfigurationExchange, RepliesThatAreNotAConfigurationFailInTheOutputOnly) {
    struct Row {
        const char* name;
        StubReply reply;
        std::optional<int> status;  // an HTTP status error; none: parseFailure with one log line
    };
    const std::vector<Row> rows = {
        {"500 with a JSON object", StubReply::json(500, R"({"baseUrl":"evil.test","trackSessionPercent":100})"), 500},
        {"503 error page", StubReply::text(503, "<html>down</html>", "text/html"), 503},
        {"empty body", StubReply::empty(200), std::nullopt},
        {"top-level array", StubReply::json(200, "[]"), std::nullopt},
        {"bare string", StubReply::json(200, R"("a.test")"), std::nullopt},
        {"HTML page", StubReply::text(200, "<html><body>Login</body></html>", "text/html"), std::nullopt},
        {"fractional percentage", StubReply::json(200, R"({"trackSessionPercent":12.5})"), std::nullopt},
        {"numeric host", StubReply::json(200, R"({"baseUrl":42})"), std::nullopt},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // The reply for kPath is replaced on each iteration, so each row's fetch sees only that
        // row's reply.
        services_.reply(kPath, row.reply);
        // Created per row, so the error count below covers only this row's fetch. Its destructor
        // detaches the sink before the next row starts.
        LogCapture log;
        auto operation = fetch();
        const auto end = run(operation);
        EXPECT_FALSE(end.error);  // the operation never takes over its exchange's error
        const auto output = operation->output();
        ASSERT_TRUE(output.isReady());
        ASSERT_TRUE(output.value()->isFailure());
        const auto error = output.value()->error();
        // The 500 row's body is a well-formed configuration, yet the failure must still be the
        // status error rather than a decoded reply.
        if (row.status) {
            const auto* status = errorAs<HTTPStatusError>(error);
            ASSERT_NE(status, nullptr);
            EXPECT_EQ(status->statusCode(), *row.status);
        } else {
            auto kind = asVelkoraErrors(*error);
            ASSERT_TRUE(kind);
            EXPECT_EQ(kind->kind(), VelkoraErrors::Case::parseFailure);
            // Exactly one error line per parse failure, so a second log of the same failure would
            // fail the row.
            EXPECT_EQ(log.errors().size(), 1u);
        }
    }
}

// Three ways to end with nothing parsed. The connection drops after one request is sent. The
// account id cannot be encoded, so no request is built. The reachability probe cannot reach its
// host, so nothing is sent. In every case the output stays pending and the operation reports no
// error.
TEST_F(RemoteConfigurationExchange, WhenNothingIsParsedTheOutputStaysPendingAndTheOperationHasNoError) {
    struct Row {
        const char* name;
        std::function<void()> arrange;
        std::string accountId;
        std::size_t sent;
    };
    const std::vector<Row> rows = {
        {"connection dropped", [&] { services_.reply(kPath, StubReply::drop()); }, "acc", 1},
        {"no description: an account id JSON cannot carry", [] {}, "acc\xc3", 0},
        {"probe host unreachable",
         [&] { settings_.update([](VelkoraSettings& s) { s.reachabilityProbeURL = "https://no-such-host.invalid/"; }); },
         "acc", 0},
    };
    // requests() counts every request since the test began, so each row's count is the total minus
    // the total after the previous row. For example, 1 after the drop row, then 1 - 1 = 0 for the
    // encoding row.
    std::size_t before = 0;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // The probe row changes the settings; it is last in the table, so no later row runs under
        // that change.
        row.arrange();
        auto operation = fetch(row.accountId);
        const auto end = run(operation);
        EXPECT_FALSE(end.error);
        EXPECT_TRUE(operation->output().isPending());
        EXPECT_EQ(services_.requests().size() - before, row.sent);
        before = services_.requests().size();
    }
}

// Both configurable servers point at a port that refuses connections. A ready output and one
// recorded request therefore show the request went to another host.
TEST_F(RemoteConfigurationExchange, ItsHostIsAlwaysTheStatisticsCollectionHost) {
    // Hosts elsewhere would refuse the connection: the fetch reaches the stub only through
    // the built-in statistics-collection host.
    settings_.update([](VelkoraSettings& s) {
        s.defaultServer = "127.0.0.1:1";
        s.defaultTrackingServer = "127.0.0.1:1";
    });
    // An empty object is enough to give a ready output.
    services_.reply(kPath, StubReply::json(200, "{}"));
    auto operation = fetch();
    ASSERT_FALSE(run(operation).error);
    EXPECT_TRUE(operation->output().isReady());
    EXPECT_EQ(services_.requests(kPath).size(), 1u);
}
