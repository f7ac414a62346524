// The get-incentive flow (connect, control-group gate, incentive) against the HTTPS stub
// services: one test per way it can end.
#include "ExchangeTestSupport.hpp"

#include "engagement/VelkoraHandleIncentiveEventOperation.hpp"
#include "model/HTTPStatusError.hpp"
#include "platform/http/URLError.hpp"

#include <atomic>
#include <map>
#include <mutex>
#include <functional>
#include <limits>

using namespace exchangetest;

namespace {

// The audience and cart of ExchangeTest's records, as the services must receive them.
const json kAudience = json::parse(R"({
    "userId": "u7", "customerId": 1234, "cartId": "cart-9", "tempUserId": "",
    "trafficSources": ["email", "push"], "deviceType": "mobileApp", "attributes": {"tier": "gold"},
    "pageType": "cartPage", "retailerVisitor": "visitor-1"
})");
// The cart of ExchangeTest::cart() with its defaults, as it must appear on the wire. The
// discountValue of 5.0 has no member here, and the second product's absent attributes map is
// written as null rather than left out.
const json kCart = json::parse(R"({
    "cartId": "cart-9",
    "items": [
        {"sku": "a", "productId": "p-a", "price": 19.99, "listPrice": 24.5, "brand": "Acme",
         "categories": ["shoes", "sale"], "attributes": {"size": "42"}, "quantity": 2},
        {"sku": "b", "productId": "p-b", "price": 20.0, "listPrice": 20.0, "brand": "",
         "categories": [], "attributes": null, "quantity": 1}
    ],
    "total": 64.48, "subtotal": 59.98, "quantity": 3
})");

// Connect replies are JSON arrays, so each test wraps its one element: array("{}") gives "[{}]".
std::string array(const std::string& element) { return "[" + element + "]"; }

class IncentiveEvent : public ExchangeTest {
protected:
    // One call's operation, made as the manager makes it.
    std::shared_ptr<VelkoraHandleIncentiveEventOperation> operation(VelkoraCart c = cart()) {
        // Each call replaces record_, so later checks such as engagementId() read the record of
        // the most recently built operation.
        record_ = incentiveRecord(std::move(c));
        // Both builders share environment_ and replyQueue_. The connect params are taken from the
        // record's own audience and cart, so both request bodies carry the same audience and cart
        // that the first test compares with kAudience and kCart.
        auto connectBuilder = std::make_shared<VelkoraConnectTaskBuilder>(environment_);
        connectBuilder->setQueue(replyQueue_);
        auto incentiveBuilder = std::make_shared<VelkoraIncentiveTaskBuilder>(environment_);
        incentiveBuilder->setQueue(replyQueue_);
        return std::make_shared<VelkoraHandleIncentiveEventOperation>(
            VelkoraConnectParams(record_->audience(), record_->cart()), connectBuilder, record_, incentiveBuilder,
            session_);
    }

    // Runs the call and checks what every call must end with: a ready output, or an error.
    Finish runCall(const std::shared_ptr<VelkoraHandleIncentiveEventOperation>& call) {
        // The call must reach finished at all; a hang or an unfinished end fails here before the
        // output checks.
        const auto end = run(call);
        EXPECT_TRUE(end.finished);
        // These two checks together require exactly one of the two: a ready output or an error,
        // never neither and never both.
        EXPECT_TRUE(call->output().isReady() || end.error) << "a call ended with nothing to report";
        EXPECT_FALSE(call->output().isReady() && end.error) << "a call ended with both an output and an error";
        return end;
    }

    // Held by the fixture so a test can inspect what the operation wrote into the record after the
    // call ends.
    std::shared_ptr<VelkoraIncentiveParams> record_;
};

}  // namespace

TEST_F(IncentiveEvent, ADecodedReplyIsTheOutputAndBothBodiesMatchKeyByKey) {
    services_.reply(kConnectPath, StubReply::json(200, array(kEngagedElement)));
    services_.reply(kIncentivePath, StubReply::json(200, kIncentiveReply));
    // Created before the operation, so every line the operation and its children log is captured.
    LogCapture log;
    auto call = operation();
    const auto end = runCall(call);
    EXPECT_FALSE(end.error) << platform::describe(end.error);
    const auto output = call->output();
    ASSERT_TRUE(output.isReady());
    ASSERT_TRUE(output.value()->isSuccess());
    // The output holds a success whose reply must also be non-null before its fields are read.
    const auto& reply = *output.value()->value();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->incentiveId(), 42);
    EXPECT_EQ(reply->expirationDate(), 1700000000000);
    ASSERT_TRUE(reply->currentTier());
    EXPECT_EQ(reply->currentTier()->index(), 2);
    // The connect reply's engagement id "eng-7" is copied into the record, which is what the
    // incentive body then sends.
    EXPECT_EQ(record_->engagementId(), "eng-7");

    const auto connect = services_.requests(kConnectPath);
    const auto incentive = services_.requests(kIncentivePath);
    ASSERT_EQ(connect.size(), 1u);
    ASSERT_EQ(incentive.size(), 1u);
    for (const auto& sent : {connect[0], incentive[0]}) {
        EXPECT_EQ(sent.method, "POST");
        EXPECT_EQ(sent.header("Content-Type"), "application/json");
    }
    // Parsed JSON compares by member, not by the order the writer chose.
    EXPECT_EQ(json::parse(connect[0].body), (json{{"audience", kAudience}, {"cart", kCart}, {"schema", "6.0"}}));
    // The incentive body is the connect body plus the engagementId taken from the connect reply
    // and an empty items array.
    EXPECT_EQ(json::parse(incentive[0].body), (json{{"engagementId", "eng-7"},
                                                    {"audience", kAudience},
                                                    {"cart", kCart},
                                                    {"schema", "6.0"},
                                                    {"items", json::array()}}));

    // One hook line per finished child, the incentive child included.
    std::size_t childLines = 0;
    // A hook line is one from the operation's channel whose message starts with "child = "; rfind
    // with position 0 is a prefix test.
    for (const auto& entry : log.entries()) {
        if (entry.channel.find("VelkoraHandleIncentiveEventOperation") != std::string::npos &&
            entry.message.rfind("child = ", 0) == 0) {
            ++childLines;
        }
    }
    // Two lines: one for the connect child and one for the incentive child.
    EXPECT_EQ(childLines, 2u);
}

// The element has a non-control variant but no engagement, so the gate lets the call through, and
// the id must go out as "" rather than null or be left out.
TEST_F(IncentiveEvent, AReplyWithoutEngagementSendsTheEmptyEngagementId) {
    services_.reply(kConnectPath,
                    StubReply::json(200, array(R"({"variant": {"name": "B", "isControl": false,
                                                                "isEngagementVisible": false}})")));
    services_.reply(kIncentivePath, StubReply::json(200, kIncentiveReply));
    auto call = operation();
    EXPECT_FALSE(runCall(call).error);
    ASSERT_TRUE(call->output().isReady());
    EXPECT_TRUE(call->output().value()->isSuccess());
    const auto sent = services_.requests(kIncentivePath);
    ASSERT_EQ(sent.size(), 1u);
    const auto engagementId = json::parse(sent[0].body).at("engagementId");
    // The type check reports a null or a number on its own, with the dumped value, before the
    // equality check.
    EXPECT_TRUE(engagementId.is_string()) << engagementId.dump();
    EXPECT_EQ(engagementId, "");
}

// Three ways past the gate: an explicit control variant, a null variant, and an element with no
// members; each must end with controlUser.
TEST_F(IncentiveEvent, TheControlGroupAndAMissingVariantEndWithControlUserAndSendNothingMore) {
    struct Row {
        const char* name;
        std::string element;
    };
    const std::vector<Row> rows = {
        {"control group", R"({"engagement": {"id": "eng-7", "operationId": "op-1"},
            "variant": {"name": "A", "isControl": true, "isEngagementVisible": true}})"},
        {"variant missing", R"({"engagement": {"id": "eng-7", "operationId": "op-1"}, "variant": null})"},
        {"empty element", "{}"},
    };
    services_.reply(kIncentivePath, StubReply::json(200, kIncentiveReply));
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        services_.reply(kConnectPath, StubReply::json(200, array(row.element)));
        auto call = operation();
        const auto end = runCall(call);
        EXPECT_EQ(kindOf(end.error), VelkoraErrors::Case::controlUser) << platform::describe(end.error);
        // On controlUser the error is the only report, so the output never becomes ready.
        EXPECT_TRUE(call->output().isPending());
        EXPECT_FALSE(record_->engagementId());  // the gate stopped before the record was touched
    }
    // Each row sent exactly one connect request, for three in total.
    EXPECT_EQ(services_.requests(kConnectPath).size(), rows.size());
    EXPECT_TRUE(services_.requests(kIncentivePath).empty());
}

TEST_F(IncentiveEvent, AFailedConnectExchangeEndsWithItsErrorAndSendsNothingMore) {
    struct Row {
        const char* name;
        std::function<void()> arrange;
        VelkoraCart cart;
        std::function<void(const std::optional<platform::Error>&)> check;
        std::size_t connectRequests;
    };
    // isKind reads the error as given, while rootIsKind and rootIs first strip CancelledDependency
    // and FailedDependency wrappers; isStatus needs the HTTPStatusError unwrapped.
    auto isKind = [](VelkoraErrors::Case kind) {
        return [kind](const std::optional<platform::Error>& e) { EXPECT_EQ(kindOf(e), kind) << platform::describe(e); };
    };
    auto rootIsKind = [](VelkoraErrors::Case kind) {
        return [kind](const std::optional<platform::Error>& e) {
            EXPECT_EQ(kindOf(rootCause(e)), kind) << platform::describe(e);
        };
    };
    // Only the sample's type is used, through decltype; the URLError code passed in is never
    // compared.
    auto rootIs = [](auto sample) {
        return [](const std::optional<platform::Error>& e) {
            EXPECT_NE(errorAs<decltype(sample)>(rootCause(e)), nullptr) << platform::describe(e);
        };
    };
    auto isStatus = [](int status) {
        return [status](const std::optional<platform::Error>& e) {
            const auto* error = errorAs<HTTPStatusError>(e);
            ASSERT_NE(error, nullptr) << platform::describe(e);
            EXPECT_EQ(error->statusCode(), status);
        };
    };
    // Builds a row's arrange step that re-arms the connect endpoint with one reply.
    auto replying = [&](StubReply reply) { return [this, reply] { services_.reply(kConnectPath, reply); }; };
    const auto fine = cart();
    const std::vector<Row> rows = {
        {"transport error", replying(StubReply::drop()), fine, rootIs(platform::URLError(platform::URLError::unknown)), 1},
        {"connection reset", replying(StubReply::reset()), fine, rootIs(platform::URLError(platform::URLError::unknown)), 1},
        {"undecodable body", replying(StubReply::text(200, "<html/>", "text/html")), fine,
         isKind(VelkoraErrors::Case::parseFailure), 1},
        {"zero-length body", replying(StubReply::empty(200)), fine, isKind(VelkoraErrors::Case::parseFailure), 1},
        {"empty array", replying(StubReply::json(200, "[]")), fine, isKind(VelkoraErrors::Case::parseFailure), 1},
        {"non-2xx with a valid reply", replying(StubReply::json(503, array(kEngagedElement))), fine, isStatus(503), 1},
        {"no description: a NaN total", [] {}, cart(std::numeric_limits<double>::quiet_NaN()),
         rootIs(platform::RequirementNotSatisfiedError{}), 0},
        {"probe host unreachable",
         [this] {
             services_.reply(kConnectPath, StubReply::json(200, array(kEngagedElement)));
             // This is the last row, so its probe URL change reaches no other row. The connect
             // stub is armed, yet zero connect requests are expected because the probe fails
             // first.
             settings_.update([](VelkoraSettings& s) { s.reachabilityProbeURL = "https://no-such-host.invalid/"; });
         },
         fine, rootIsKind(VelkoraErrors::Case::connection), 0},
    };
    services_.reply(kIncentivePath, StubReply::json(200, kIncentiveReply));
    // A running total: each row's new requests are the count now minus the count before it. The
    // NaN row and the probe row must add 0, since their requests are never built or sent.
    std::size_t connectBefore = 0;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        row.arrange();
        auto call = operation(row.cart);
        const auto end = runCall(call);
        row.check(end.error);
        // A failed connect exchange leaves the output pending; the error alone reports it.
        EXPECT_TRUE(call->output().isPending());
        const auto connectSent = services_.requests(kConnectPath).size();
        EXPECT_EQ(connectSent - connectBefore, row.connectRequests);
        connectBefore = connectSent;
    }
    EXPECT_TRUE(services_.requests(kIncentivePath).empty());
}

// Once the connect exchange succeeds, a bad incentive reply is carried as a failure inside the
// ready output, and the call itself has no error.
TEST_F(IncentiveEvent, AnIncentiveReplyThatDoesNotDecodeIsAFailureInTheOutputWithoutError) {
    struct Row {
        const char* name;
        StubReply reply;
        std::function<void(const std::optional<platform::Error>&)> check;
    };
    auto isKind = [](VelkoraErrors::Case kind) {
        return [kind](const std::optional<platform::Error>& e) { EXPECT_EQ(kindOf(e), kind) << platform::describe(e); };
    };
    const std::vector<Row> rows = {
        {"array", StubReply::json(200, array(kIncentiveReply)), isKind(VelkoraErrors::Case::parseFailure)},
        {"incentive id out of range", StubReply::json(200, R"({"expirationDate": 1, "incentiveId": 2147483648})"),
         isKind(VelkoraErrors::Case::parseFailure)},
        {"zero-length body", StubReply::empty(200), isKind(VelkoraErrors::Case::parseFailure)},
        {"non-2xx with a valid reply", StubReply::json(500, kIncentiveReply),
         [](const std::optional<platform::Error>& e) {
             const auto* error = errorAs<HTTPStatusError>(e);
             ASSERT_NE(error, nullptr) << platform::describe(e);
             EXPECT_EQ(error->statusCode(), 500);
         }},
    };
    // Every row gets past the connect exchange with "eng-7", so only the incentive reply varies.
    services_.reply(kConnectPath, StubReply::json(200, array(kEngagedElement)));
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        services_.reply(kIncentivePath, row.reply);
        auto call = operation();
        const auto end = runCall(call);
        EXPECT_FALSE(end.error) << platform::describe(end.error);
        const auto output = call->output();
        ASSERT_TRUE(output.isReady());
        ASSERT_TRUE(output.value()->isFailure());
        row.check(output.value()->error());
    }
    // Each row sent its incentive request exactly once, four in all.
    EXPECT_EQ(services_.requests(kIncentivePath).size(), rows.size());
}

TEST_F(IncentiveEvent, AnIncentiveRequestThatFailsEndsTheCallWithItsError) {
    // The connect exchange succeeded; the incentive request came to nothing. The call must
    // still end with something to report: the request's error.
    services_.reply(kConnectPath, StubReply::json(200, array(kEngagedElement)));
    for (const auto& [name, reply] : {std::pair{"dropped", StubReply::drop()}, std::pair{"reset", StubReply::reset()}}) {
        SCOPED_TRACE(name);
        services_.reply(kIncentivePath, reply);
        // Requests accumulate across rows, so each row counts only those sent after it starts.
        const auto before = services_.requests(kIncentivePath).size();
        auto call = operation();
        const auto end = runCall(call);
        EXPECT_TRUE(call->output().isPending());
        // The URLError may sit under dependency wrappers, which rootCause removes.
        EXPECT_NE(errorAs<platform::URLError>(rootCause(end.error)), nullptr) << platform::describe(end.error);
        // Exactly once, also over a connection kept alive from an earlier request.
        EXPECT_EQ(services_.requests(kIncentivePath).size() - before, 1u);
    }
}

TEST_F(IncentiveEvent, TwoCallsNeverOverlapOnTheWire) {
    // Each call's incentive reply is slow; without the exclusion the other call's connect
    // request would arrive while the first one still waits for it.
    services_.reply(kIncentivePath, StubReply::json(200, kIncentiveReply).after(std::chrono::milliseconds(300)));
    std::mutex mutex;
    // Guarded by the mutex because the stub's handler and the will-finish observers both write it,
    // and they can run on different threads.
    std::map<std::string, bool> ended;  // by cart id: calls whose connect request has arrived
    int overlaps = 0;
    services_.replyWith(kConnectPath, [&](const velkora::testing::StubRequest& request) {
        const auto cartId = json::parse(request.body).at("cart").at("cartId").get<std::string>();
        std::lock_guard lock(mutex);
        // Every other call that has sent its connect request but not yet finished counts as one
        // overlap. For example, if second's connect request arrives while ended holds {first:
        // false}, overlaps becomes 1; after first's observer sets it true, the same arrival adds
        // 0.
        for (const auto& [other, hasEnded] : ended) overlaps += hasEnded ? 0 : 1;
        ended[cartId] = false;
        return StubReply::json(200, array(kEngagedElement));
    });

    // The two carts differ only in their ids, so each request can be traced to its call.
    auto first = operation(cart(64.48, "first"));
    auto second = operation(cart(64.48, "second"));
    for (const auto& [call, cartId] : {std::pair{first, "first"}, std::pair{second, "second"}}) {
        // Runs before the call counts as finished, so before it gives up its category.
        call->addWillFinishObserver([&, id = std::string(cartId)](const auto&, const auto&) {
            std::lock_guard lock(mutex);
            ended[id] = true;
        });
    }
    // The finish futures are taken before the operations are queued.
    auto firstEnd = whenFinished(first);
    auto secondEnd = whenFinished(second);
    static auto* queue = new platform::OperationQueue();  // outlives its operations
    queue->addOperation(first);
    queue->addOperation(second);
    EXPECT_FALSE(await(firstEnd).error);
    EXPECT_FALSE(await(secondEnd).error);
    {
        std::lock_guard lock(mutex);
        EXPECT_EQ(overlaps, 0);
    }

    // On the wire: one call's connect and incentive requests, then the other's.
    std::vector<std::string> carts;
    // With no path given, requests() returns every request, connect and incentive alike, in
    // arrival order.
    for (const auto& request : services_.requests()) {
        carts.push_back(json::parse(request.body).at("cart").at("cartId").get<std::string>());
    }
    // Four requests: one connect and one incentive per call. Equal pairs at 0–1 and 2–3, with
    // different carts between the pairs, mean neither call's requests fell between the other's.
    ASSERT_EQ(carts.size(), 4u);
    EXPECT_EQ(carts[0], carts[1]);
    EXPECT_EQ(carts[2], carts[3]);
    EXPECT_NE(carts[0], carts[2]);
}
