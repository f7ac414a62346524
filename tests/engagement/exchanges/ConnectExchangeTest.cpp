// The connect exchange (builder, parse operation, wrapped operation) and the incentive
// builder and parse step, against the HTTPS stub services.
#include "ExchangeTestSupport.hpp"

#include "engagement/VelkoraConnectOperation.hpp"
#include "engagement/VelkoraConnectResponseDecoder.hpp"
#include "engagement/VelkoraIncentiveOperation.hpp"
#include "model/HTTPStatusError.hpp"
#include "platform/http/ParameterEncoding.hpp"
#include "platform/http/URLError.hpp"

#include <cmath>
#include <functional>
#include <limits>

using namespace exchangetest;
using Urls = VelkoraUrls::APIDestanations::Urls;

namespace {

// Fixture for the connect exchange: each test gets its own stub services, session, environment and
// reply queue from ExchangeTest, and the helpers below build exchanges against them.
class ConnectExchange : public ExchangeTest {
protected:
    // Builds a connect exchange for the given record, with a builder bound to replyQueue_ and a
    // fresh parse operation, so every exchange decodes on its own parser and replies on the test's
    // queue.
    std::shared_ptr<VelkoraConnectNetworking> exchange(const VelkoraConnectParams& record) {
        VelkoraConnectTaskBuilder builder(environment_);
        builder.setQueue(replyQueue_);
        return std::make_shared<VelkoraConnectNetworking>(record, session_, builder,
                                                          std::make_shared<VelkoraParseConnectOperation>());
    }
    // Shortcut for the usual case: the default incentive record's audience and cart, which the
    // stub replies and the body checks below expect.
    std::shared_ptr<VelkoraConnectNetworking> exchange() {
        auto record = incentiveRecord();
        return exchange(VelkoraConnectParams(record->audience(), record->cart()));
    }
};

// Non-finite doubles, used below because JSON has no way to write them.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Carts JSON cannot carry: each must give no description in either builder.
std::vector<std::pair<std::string, VelkoraCart>> unsendableCarts() {
    // A cart with a single product built from the given price, so the non-finite value sits inside
    // the product list rather than in the cart's own totals.
    auto withPrice = [](double price) {
        return VelkoraCart("c", {VelkoraProduct("a", "p", price, 1.0, "", {}, std::nullopt, 1)}, 1.0, 1.0, 1);
    };
    // The rows cover a bad cart total, a bad cart subtotal, bad product prices and a string that
    // ends with the lead byte of a two-byte UTF-8 sequence but has no byte after it.
    return {
        {"NaN total", VelkoraCart("c", {}, kNaN, 1.0, 0)},
        {"infinite subtotal", VelkoraCart("c", {}, 1.0, -kInf, 0)},
        {"infinite price", withPrice(kInf)},
        {"NaN price", withPrice(kNaN)},
        {"cart id that is not UTF-8", VelkoraCart("c\xc3", {}, 1.0, 1.0, 0)},
    };
}

}  // namespace

TEST_F(ConnectExchange, BuildersDescribeAJSONPostToTheirEndpointWithTheRecordAsBody) {
    auto record = incentiveRecord();
    record->setEngagementId("eng-7");
    const VelkoraConnectParams connect(record->audience(), record->cart());

    VelkoraConnectTaskBuilder connectBuilder(environment_);
    VelkoraIncentiveTaskBuilder incentiveBuilder(environment_);
    // Fresh builders have no queue until one is set or passed to build.
    EXPECT_EQ(connectBuilder.queue(), nullptr);
    EXPECT_EQ(incentiveBuilder.queue(), nullptr);
    struct Row {
        const char* name;
        std::shared_ptr<VelkoraURLTaskInformationData> description;
        std::shared_ptr<platform::DispatchQueue> builderQueue;
        Urls::Case endpoint;
        std::optional<json> body;
    };
    // build(for_, queue) keeps the queue it is given; build(for_) uses the builder's own.
    auto otherQueue = std::make_shared<platform::DispatchQueue>("tests.other");
    // The connect builder is first given otherQueue, then built with replyQueue_; the row check
    // that its queue equals replyQueue_ afterwards shows that build(for_, queue) replaces the
    // builder's queue.
    connectBuilder.setQueue(otherQueue);
    auto connectDescription = connectBuilder.build(connect, replyQueue_);
    const auto connectQueue = connectBuilder.queue();
    incentiveBuilder.setQueue(replyQueue_);
    // The incentive builder is built without a queue, so its description must take replyQueue_
    // from the builder.
    auto incentiveDescription = incentiveBuilder.build(*record);
    const std::vector<Row> rows = {
        {"connect", connectDescription, connectQueue, Urls::Case::connect, connect.encode()},
        {"incentive", incentiveDescription, incentiveBuilder.queue(), Urls::Case::incentive, record->encode()},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        ASSERT_TRUE(row.description);
        ASSERT_TRUE(row.body);
        EXPECT_EQ(row.description->convertible().endpoint(), row.endpoint);
        EXPECT_EQ(row.description->convertible().environment(), environment_);
        EXPECT_EQ(row.description->method(), platform::HTTPMethod::post);
        // The descriptions add no headers of their own; the JSON content type seen on the wire
        // comes from the encoding.
        EXPECT_TRUE(row.description->headers().empty());
        EXPECT_EQ(row.description->parameters(), *row.body);
        EXPECT_EQ(row.description->encoding(), platform::JSONEncoding::shared());
        EXPECT_EQ(row.description->queue(), replyQueue_);
        EXPECT_EQ(row.builderQueue, replyQueue_);
    }
    // The engagement id set on the record before building must show up in the incentive body.
    EXPECT_EQ(incentiveDescription->parameters().at("engagementId"), "eng-7");
    EXPECT_EQ(connectDescription->parameters().at("schema"), "6.0");

    // No queue given: the description names none (the main queue) and the builder forgets its own.
    EXPECT_EQ(connectBuilder.build(connect, nullptr)->queue(), nullptr);
    EXPECT_EQ(connectBuilder.queue(), nullptr);
}

// For each cart JSON cannot carry, both builders refuse and the wrapped exchange stops before any
// network call, failing with a requirement error.
TEST_F(ConnectExchange, ARecordJSONCannotCarryGivesNoDescriptionAndTheExchangeSendsNothing) {
    for (const auto& [name, badCart] : unsendableCarts()) {
        SCOPED_TRACE(name);
        auto record = incentiveRecord(badCart);
        const VelkoraConnectParams connect(record->audience(), record->cart());
        VelkoraConnectTaskBuilder connectBuilder(environment_);
        VelkoraIncentiveTaskBuilder incentiveBuilder(environment_);
        EXPECT_EQ(connectBuilder.build(connect, replyQueue_), nullptr);
        // The engagement id is set so that the incentive builder's refusal can only come from the
        // cart.
        record->setEngagementId("eng-7");
        EXPECT_EQ(incentiveBuilder.build(*record, replyQueue_), nullptr);

        auto group = exchange(connect);
        const auto end = run(group);
        // The output stays pending: a refused build produces no decoded value and no decoded
        // failure, only the run error.
        EXPECT_TRUE(group->output().isPending());
        EXPECT_NE(errorAs<platform::RequirementNotSatisfiedError>(rootCause(end.error)), nullptr)
            << platform::describe(end.error);
    }
    // Checked once after all rows: none of the five carts reached the stub services.
    EXPECT_TRUE(services_.requests().empty());
}

// The stub returns two elements; only the first (kEngagedElement, id eng-7) is decoded, and the
// second (eng-8, with an extra key) is ignored.
TEST_F(ConnectExchange, TheReplyArrayIsDecodedIntoItsFirstElement) {
    services_.reply(kConnectPath,
                    StubReply::json(200, std::string("[") + kEngagedElement + R"(, {"engagement": {"id": "eng-8",
                        "operationId": "op-2"}, "extra": [1, 2]}])"));
    auto group = exchange();
    const auto end = run(group);
    EXPECT_FALSE(end.error) << platform::describe(end.error);
    const auto output = group->output();
    ASSERT_TRUE(output.isReady());
    const auto* reply = output.value()->value();
    ASSERT_NE(reply, nullptr);
    ASSERT_TRUE(reply->engagement());
    EXPECT_EQ(reply->engagement()->id(), "eng-7");
    ASSERT_TRUE(reply->engagement()->triggers());
    EXPECT_EQ(reply->engagement()->triggers()->at(0).triggerType(), VelkoraTrigger::TriggerType::exitTrigger);
    ASSERT_TRUE(reply->variant());
    EXPECT_EQ(reply->variant()->name(), "B");
    EXPECT_FALSE(reply->variant()->isControl());
    ASSERT_TRUE(reply->operation());
    EXPECT_EQ(reply->operation()->name(), "Spring");

    // What went on the wire: the record, as a JSON POST.
    auto record = incentiveRecord();
    const auto sent = services_.requests(kConnectPath);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].method, "POST");
    EXPECT_EQ(sent[0].header("Content-Type"), "application/json");
    EXPECT_EQ(json::parse(sent[0].body), VelkoraConnectParams(record->audience(), record->cart()).encode());
}

// Unknown keys are ignored and every part of the reply is optional, so this element decodes as a
// success with all three parts absent.
TEST_F(ConnectExchange, AnElementWithNothingInItIsAReplyWithNothingInIt) {
    services_.reply(kConnectPath, StubReply::json(200, R"([{"unknown": true}])"));
    auto group = exchange();
    EXPECT_FALSE(run(group).error);
    const auto output = group->output();
    ASSERT_TRUE(output.isReady());
    const auto* reply = output.value()->value();
    ASSERT_NE(reply, nullptr);
    EXPECT_FALSE(reply->engagement());
    EXPECT_FALSE(reply->variant());
    EXPECT_FALSE(reply->operation());
}

// Each row must fail both in the run's error and in the output's failure, with the same kind.
TEST_F(ConnectExchange, RepliesThatAreNotAConnectReplyFailInTheOutputAndTheError) {
    struct Row {
        const char* name;
        StubReply reply;
        std::optional<int> status;  // an HTTP status error; none: parseFailure
        // Expected count of error-level log lines for the row; the empty array and the HTTP status
        // rows log none.
        std::size_t errorLines;     // the decoder's reason, logged
    };
    // An HTTP error status wins over the body: the 500 row fails with a status error even though
    // its array would decode.
    const std::vector<Row> rows = {
        {"empty array", StubReply::json(200, "[]"), std::nullopt, 0},
        {"object instead of array", StubReply::json(200, kEngagedElement), std::nullopt, 1},
        {"zero-length body", StubReply::empty(200), std::nullopt, 1},
        {"HTML page", StubReply::text(200, "<html>hi</html>", "text/html"), std::nullopt, 1},
        {"bad second element",
         StubReply::json(200, std::string("[") + kEngagedElement +
                                  R"(, {"engagement": {"id": "e", "operationId": "o",
                                      "triggers": [{"enabled": true, "value": 1, "triggerType": 4}]}}])"),
         std::nullopt, 1},
        {"control flag as a number",
         StubReply::json(200, R"([{"variant": {"name": "A", "isControl": 0, "isEngagementVisible": true}}])"),
         std::nullopt, 1},
        {"500 with a valid array", StubReply::json(500, std::string("[") + kEngagedElement + "]"), 500, 0},
        {"404 error page", StubReply::text(404, "<html/>", "text/html"), 404, 0},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        services_.reply(kConnectPath, row.reply);
        LogCapture log;
        auto group = exchange();
        const auto end = run(group);
        const auto output = group->output();
        ASSERT_TRUE(output.isReady());
        ASSERT_TRUE(output.value()->isFailure());
        // The run's error and the output's error are checked the same way, so neither may lose the
        // status or the kind.
        for (const auto& error : {end.error, output.value()->error()}) {
            if (row.status) {
                const auto* status = errorAs<HTTPStatusError>(error);
                ASSERT_NE(status, nullptr) << platform::describe(error);
                EXPECT_EQ(status->statusCode(), *row.status);
            } else {
                EXPECT_EQ(kindOf(error), VelkoraErrors::Case::parseFailure) << platform::describe(error);
            }
        }
        EXPECT_EQ(log.count(platform::LogSeverity::error), row.errorLines);
    }
}

// Each parse step run on its own: no payload, or a payload without a body, fails with noData; a
// body is decoded by that step's own rules.
TEST_F(ConnectExchange, ParseStepsGivenNoBodyFailWithNoDataAndGivenABodyParseIt) {
    using Payload = VelkoraDataPayloadResponse;
    struct Row {
        const char* name;
        std::shared_ptr<platform::Operation> parser;
        std::function<std::optional<platform::Error>()> outputError;
        std::optional<VelkoraErrors::Case> expected;
    };
    auto connectNoInput = std::make_shared<VelkoraParseConnectOperation>();
    // Here a response exists but its data is empty, which must be handled the same as having no
    // input at all.
    auto connectNoBody = std::make_shared<VelkoraParseConnectOperation>(Payload(std::nullopt, httpResponse(200)));
    // "[{}]" is a one-element array with an empty element, which connect decodes as a success.
    auto connectBody = std::make_shared<VelkoraParseConnectOperation>(Payload(bytes("[{}]"), httpResponse(200)));
    auto incentiveNoBody = std::make_shared<VelkoraParseIncentiveOperation>(Payload(std::nullopt, httpResponse(200)));
    auto incentiveBody =
        std::make_shared<VelkoraParseIncentiveOperation>(Payload(bytes(kIncentiveReply), httpResponse(200)));
    // The incentive step rejects this array with parseFailure rather than noData, so a body is
    // present but does not decode.
    auto incentiveBad =
        std::make_shared<VelkoraParseIncentiveOperation>(Payload(bytes(R"([{"incentiveId": 1}])"), httpResponse(200)));
    // Reads the parser's output only when called, after run has finished; reading it while
    // building the rows would see a pending output.
    auto errorOf = [](auto parser) { return [parser] { return parser->output().value()->error(); }; };
    const std::vector<Row> rows = {
        {"connect without input", connectNoInput, errorOf(connectNoInput), VelkoraErrors::Case::noData},
        {"connect without body", connectNoBody, errorOf(connectNoBody), VelkoraErrors::Case::noData},
        {"connect with a body", connectBody, errorOf(connectBody), std::nullopt},
        {"incentive without body", incentiveNoBody, errorOf(incentiveNoBody), VelkoraErrors::Case::noData},
        {"incentive with a reply", incentiveBody, errorOf(incentiveBody), std::nullopt},
        {"incentive with an array", incentiveBad, errorOf(incentiveBad), VelkoraErrors::Case::parseFailure},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const auto end = run(row.parser);
        EXPECT_EQ(kindOf(end.error), row.expected);
        EXPECT_EQ(kindOf(row.outputError()), row.expected);
        // Makes sure that an expected kind of none means no error at all, not merely an error
        // whose kind is unknown.
        EXPECT_EQ(row.outputError().has_value(), row.expected.has_value());
    }
    const auto output = incentiveBody->output();
    ASSERT_TRUE(output.isReady());
    const auto* reply = output.value()->value();
    ASSERT_NE(reply, nullptr);
    // The value is itself optional, so the decoded incentive must also be present, not just the
    // output.
    ASSERT_TRUE(*reply);
    EXPECT_EQ((*reply)->incentiveId(), 42);
}

TEST_F(ConnectExchange, TheWrappedExchangesKeepTheOutcomeInTheOutputAndTheErrorAside) {
    // The three replies are used in order, one for each loop row: decoded, empty array (a parse
    // failure), then a dropped connection.
    services_.replySequence(kConnectPath, {StubReply::json(200, "[{}]"), StubReply::json(200, "[]"), StubReply::drop()});
    auto record = incentiveRecord();
    const VelkoraConnectParams connect(record->audience(), record->cart());
    struct Row {
        const char* name;
        bool ready;
        bool success;
    };
    for (const Row& row : {Row{"decoded", true, true}, Row{"empty array", true, false}, Row{"dropped", false, false}}) {
        SCOPED_TRACE(row.name);
        VelkoraConnectTaskBuilder builder(environment_);
        builder.setQueue(replyQueue_);
        // VelkoraConnectOperation wraps the exchange so that the run itself never fails; the
        // outcome moves into the output.
        auto operation = std::make_shared<VelkoraConnectOperation>(connect, builder, session_);
        const auto end = run(operation);
        EXPECT_FALSE(end.error) << platform::describe(end.error);
        const auto output = operation->output();
        // When the connection is dropped nothing is decoded, so the output stays pending and only
        // exchangeError records why.
        EXPECT_EQ(output.isReady(), row.ready);
        if (row.ready) EXPECT_EQ(output.value()->isSuccess(), row.success);
        // The exchange's own error is kept aside, for whoever needs to say why.
        EXPECT_EQ(operation->exchangeError().has_value(), !row.success);
    }

    services_.reply(kIncentivePath, StubReply::json(200, kIncentiveReply));
    // Updating the record with a decoded connect reply gives it engagement id eng-7, which the
    // incentive body must then carry.
    record->update(*VelkoraConnectResponseDecoder::parse(bytes(std::string("[") + kEngagedElement + "]")).result.value());
    VelkoraIncentiveTaskBuilder builder(environment_);
    builder.setQueue(replyQueue_);
    auto incentive = std::make_shared<VelkoraIncentiveOperation>(*record, builder, session_);
    EXPECT_FALSE(run(incentive).error);
    const auto output = incentive->output();
    ASSERT_TRUE(output.isReady());
    ASSERT_TRUE(output.value()->isSuccess());
    // Index 2 is the current tier in kIncentiveReply's decoded value.
    EXPECT_EQ((*output.value()->value())->currentTier()->index(), 2);
    // The wrapped incentive operation takes the record it was built with; its chained input is
    // never filled.
    EXPECT_TRUE(incentive->input().isPending());
    const auto sent = services_.requests(kIncentivePath);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(json::parse(sent[0].body).at("engagementId"), "eng-7");
}
