// The track-event and track-order operations (connect exchange, then the sends) against the
// HTTPS stub services.
#include "TrackExchangeTestSupport.hpp"

#include "platform/http/URLError.hpp"
#include "tracking/VelkoraHandleTrackEventOperation.hpp"
#include "tracking/VelkoraHandleTrackOrderOperation.hpp"

#include <chrono>
#include <functional>
#include <limits>
#include <map>
#include <mutex>
#include <set>
#include <thread>

using namespace tracktest;
using namespace std::chrono_literals;

namespace {

// Fixture that builds track-event and track-order operations. Each one pairs a connect record made
// from the cart with the connect and track builders and the shared `session_`.
class HandleTrack : public TrackExchangeTest {
protected:
    // `r` is shared with the operation, so after the run the test can compare what was sent with
    // `r->encode()`.
    std::shared_ptr<VelkoraHandleTrackEventOperation> event(const std::shared_ptr<VelkoraTrackParams>& r,
                                                            const VelkoraCart& c) {
        return std::make_shared<VelkoraHandleTrackEventOperation>(connectRecord(c), connectBuilder(), r, trackBuilder(),
                                                                  session_);
    }

    // The records from `purchase(c)` are an order record plus one line per product, as the counts
    // in the purchase test show.
    std::shared_ptr<VelkoraHandleTrackOrderOperation> order(std::vector<std::shared_ptr<VelkoraTrackParams>> records,
                                                            const VelkoraCart& c) {
        return std::make_shared<VelkoraHandleTrackOrderOperation>(connectRecord(c), connectBuilder(), std::move(records),
                                                                  trackBuilder(), session_);
    }

    // What every finished operation must leave for its caller: a ready output or an error.
    static void expectReportable(const std::shared_ptr<platform::OutputOperation<VelkoraTrackResponse>>& operation,
                                 const Finish& end) {
        EXPECT_TRUE(end.finished);
        // An operation that finished with neither a ready output nor an error would leave its
        // caller nothing to report.
        EXPECT_TRUE(operation->output().isReady() || end.error) << "an operation ended with nothing to report";
    }
};

// The connect values each track body must carry after the engaged connect reply. The JSON is a
// function-local static, so it is built once.
const json& connectValues() {
    static const json values = {
        {"eligible", "True"}, {"sample_group", "B"}, {"operation_name", "Spring"}, {"operation_id", "op-1"}};
    return values;
}

// A key in `expected` must be sent with that value, and a key not in it must be absent. Passing
// `json::object()` therefore checks that no connect key was sent at all.
void expectConnectValues(const json& body, const json& expected) {
    for (const auto& key : kConnectKeys) {
        if (expected.contains(key)) {
            // `value(key, json())` gives null for a missing key, so an absent key fails the
            // comparison instead of throwing.
            EXPECT_EQ(body.value(key, json()), expected[key]) << key;
        } else {
            EXPECT_FALSE(body.contains(key)) << key << " sent without a connect reply";
        }
    }
}

}  // namespace

TEST_F(HandleTrack, TheRecordIsSentWhateverTheConnectExchangeYields) {
    // A stub server is started and stopped only to get a host and port on which nothing listens
    // anymore.
    velkora::testing::StubServices closed;
    const auto closedHost = closed.hostPort();
    closed.stop();

    struct Row {
        const char* name;
        std::function<void()> arrange;
        json connect;  // the connect values the record must carry (empty: none)
        std::function<void(const std::optional<platform::Error>&)> error;
    };
    // Used by the two rows where the connect exchange yields a reply.
    auto noError = [](const std::optional<platform::Error>& e) { EXPECT_FALSE(e) << platform::describe(e); };
    // Even a reply of `[{}]` counts as a reply and sends defaults ("False" and empty strings). An
    // empty array, a 503, a dropped connection and a refused host are errors, yet in every row the
    // record is still sent and the output succeeds.
    const std::vector<Row> rows = {
        {"reply with operation and variant", [&] { services_.reply(kConnectPath, StubReply::json(200, kEngagedReply)); },
         connectValues(), noError},
        {"reply without operation and variant is still a reply",
         [&] { services_.reply(kConnectPath, StubReply::json(200, "[{}]")); },
         json{{"eligible", "False"}, {"sample_group", ""}, {"operation_name", ""}, {"operation_id", ""}}, noError},
        {"empty reply array", [&] { services_.reply(kConnectPath, StubReply::json(200, "[]")); }, json::object(),
         [](const std::optional<platform::Error>& e) { EXPECT_EQ(kindOf(e), VelkoraErrors::Case::parseFailure); }},
        {"status 503", [&] { services_.reply(kConnectPath, StubReply::json(503, kEngagedReply)); }, json::object(),
         [](const std::optional<platform::Error>& e) { EXPECT_EQ(statusOf(e), 503); }},
        {"connection dropped", [&] { services_.reply(kConnectPath, StubReply::drop()); }, json::object(),
         [](const std::optional<platform::Error>& e) {
             // The transport error may be wrapped, so `rootCause` unwraps it before the type
             // check.
             EXPECT_NE(errorAs<platform::URLError>(rootCause(e)), nullptr) << platform::describe(e);
         }},
        {"main service host refuses connections",
         [&] { settings_.update([&](VelkoraSettings& s) { s.defaultServer = closedHost; }); }, json::object(),
         [](const std::optional<platform::Error>& e) {
             EXPECT_NE(errorAs<platform::URLError>(rootCause(e)), nullptr) << platform::describe(e);
         }},
    };
    services_.reply(kTrackPath, StubReply::json(200, "{}"));
    // Recorded bodies accumulate across rows, so `before` holds the count from earlier rows.
    std::size_t before = 0;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        row.arrange();
        const auto c = cart();
        auto r = record(VelkoraEventType::copyCoupon, c);
        r->setCouponCode("SAVE10");
        auto operation = event(r, c);
        const auto end = run(operation);
        expectReportable(operation, end);
        // A connect failure surfaces as the operation's own error, while the output below still
        // succeeds.
        row.error(end.error);

        const auto output = operation->output();
        ASSERT_TRUE(output.isReady());
        EXPECT_TRUE(output.value()->isSuccess()) << platform::describe(output.value()->error());

        const auto sent = bodies(services_, kTrackPath);
        ASSERT_EQ(sent.size() - before, 1u);
        const auto& body = sent.back();
        before = sent.size();
        EXPECT_EQ(body["event_type"], "CouponCopied");
        EXPECT_EQ(body["coupon_code"], "SAVE10");
        expectConnectValues(body, row.connect);
        // The connect values are part of the body, so this equality holds only if the operation
        // wrote them into the caller's `r`.
        EXPECT_EQ(body, *r->encode());  // the record the caller holds is the one that was sent
    }
}

TEST_F(HandleTrack, ASendThatFailsAfterASuccessfulConnectEndsWithItsFailure) {
    struct Row {
        const char* name;
        std::function<void(VelkoraTrackParams&)> arrange;
        std::function<void(const std::optional<platform::Error>&)> failure;
        std::size_t sent;
        // A dropped request on a kept-alive connection may be sent once more on a fresh one by
        // the transfer engine; such a row counts at least `sent`.
        bool atLeast = false;
    };
    // The connect succeeds in every row; only the send fails, through the stub's reply or through
    // the record itself.
    const std::vector<Row> rows = {
        {"status 500", [&](auto&) { services_.reply(kTrackPath, StubReply::json(500, "{}")); },
         [](const std::optional<platform::Error>& e) { EXPECT_EQ(statusOf(e), 500); }, 1},
        {"connection dropped", [&](auto&) { services_.reply(kTrackPath, StubReply::drop()); },
         [](const std::optional<platform::Error>& e) {
             EXPECT_NE(errorAs<platform::URLError>(e), nullptr) << platform::describe(e);
         },
         1, true},
        {"amount without hundredths: nothing sent",
         [](VelkoraTrackParams& r) { r.setOriginalPrice(std::numeric_limits<double>::quiet_NaN()); },
         [](const std::optional<platform::Error>& e) {
             EXPECT_NE(errorAs<platform::RequirementNotSatisfiedError>(e), nullptr) << platform::describe(e);
         },
         0},
    };
    services_.reply(kConnectPath, StubReply::json(200, kEngagedReply));
    std::size_t before = 0;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const auto c = cart();
        auto r = record(VelkoraEventType::removeItemFromCart, c);
        row.arrange(*r);
        auto operation = event(r, c);
        const auto end = run(operation);
        expectReportable(operation, end);
        // The connect succeeded, so the operation has no error of its own; the failure is only in
        // its output.
        EXPECT_FALSE(end.error) << platform::describe(end.error);
        const auto output = operation->output();
        ASSERT_TRUE(output.isReady());
        ASSERT_TRUE(output.value()->isFailure());
        row.failure(output.value()->error());
        const auto sent = services_.requests(kTrackPath).size();
        if (row.atLeast) {
            // A retried request on a fresh connection can add to the count, so this row checks a
            // minimum.
            EXPECT_GE(sent - before, row.sent);
        } else {
            EXPECT_EQ(sent - before, row.sent);
        }
        before = sent;
    }
}

// The connect reply is not JSON, which gives a parse failure. The send gets a 502. The parse
// failure becomes `end.error` and the 502 stays in the output.
TEST_F(HandleTrack, WhenBothExchangesFailTheConnectErrorAndTheSendsFailureAreBothKept) {
    services_.reply(kConnectPath, StubReply::json(200, "not json"));
    services_.reply(kTrackPath, StubReply::json(502, "{}"));
    const auto c = cart();
    auto operation = event(record(VelkoraEventType::pageView, c), c);
    const auto end = run(operation);
    EXPECT_EQ(kindOf(end.error), VelkoraErrors::Case::parseFailure);
    const auto output = operation->output();
    ASSERT_TRUE(output.isReady());
    ASSERT_TRUE(output.value()->isFailure());
    EXPECT_EQ(statusOf(output.value()->error()), 502);
}

TEST_F(HandleTrack, APurchaseSendsEveryRecordAfterOneConnectEachWithTheConnectValues) {
    services_.reply(kConnectPath, StubReply::json(200, kEngagedReply));
    services_.reply(kTrackPath, StubReply::json(200, "{}"));
    // With 0 items only the order record is sent; with 3, three lines and the order.
    for (const std::size_t items : {std::size_t{0}, std::size_t{3}}) {
        SCOPED_TRACE(items);
        const std::size_t connectsBefore = services_.requests(kConnectPath).size();
        const std::size_t tracksBefore = services_.requests(kTrackPath).size();
        std::vector<VelkoraProduct> products;
        // The skus are "a", "b", "c", … built from `'a' + i`.
        for (std::size_t i = 0; i < items; ++i) products.push_back(product(std::string(1, static_cast<char>('a' + i))));
        // Each pass uses its own cart id.
        const auto c = cart("cart-" + std::to_string(items), products);
        auto records = purchase(c);
        auto operation = order(records, c);
        const auto end = run(operation);
        expectReportable(operation, end);
        EXPECT_FALSE(end.error) << platform::describe(end.error);
        ASSERT_TRUE(operation->output().isReady());
        EXPECT_TRUE(operation->output().value()->isSuccess());

        // One connect per purchase, whatever the number of records.
        EXPECT_EQ(services_.requests(kConnectPath).size() - connectsBefore, 1u);
        auto sent = bodies(services_, kTrackPath);
        ASSERT_EQ(sent.size() - tracksBefore, items + 1);
        // Drops the bodies from the earlier pass so that only this purchase's bodies remain.
        sent.erase(sent.begin(), sent.begin() + static_cast<std::ptrdiff_t>(tracksBefore));
        // The sends run at once and may arrive in any order; each record arrives once, as built.
        std::multiset<std::string> expected, received;
        // Records are compared as dumped strings in a multiset, so a duplicate send or a missing
        // record changes the count.
        for (const auto& r : records) expected.insert(r->encode()->dump());
        for (const auto& body : sent) {
            received.insert(body.dump());
            expectConnectValues(body, connectValues());
        }
        EXPECT_EQ(received, expected);
        std::size_t lines = 0;
        // Every line is an "OrderLine"; the one remaining body is the order record.
        for (const auto& body : sent) lines += body["event_type"] == "OrderLine" ? 1 : 0;
        EXPECT_EQ(lines, items);
    }
}

TEST_F(HandleTrack, APurchaseSucceedsOnlyWhenEverySendSucceededElseTheFirstFailureInListOrder) {
    services_.reply(kConnectPath, StubReply::json(200, kEngagedReply));
    struct Row {
        const char* name;
        // The reply to each record by its sku ("" for the order record).
        std::map<std::string, StubReply> replies;
        std::optional<int> failure;  // the status of the failure in the output; none: a reply
    };
    // The delays make the order in which replies finish differ from the list order of the records.
    const auto ok = [](std::chrono::milliseconds after) { return StubReply::json(200, "{}").after(after); };
    const auto fail = [](int status, std::chrono::milliseconds after) {
        return StubReply::json(status, "{}").after(after);
    };
    // Trace of the third row: "b" fails with 503 after 400 ms and "c" fails with 500 at once. The
    // output must report 503, because "b" comes before "c" in the list even though it finishes
    // last.
    const std::vector<Row> rows = {
        {"every send acknowledged", {{"a", ok(0ms)}, {"b", ok(50ms)}, {"c", ok(0ms)}, {"", ok(100ms)}}, std::nullopt},
        {"a failure that finishes first, successes after it",
         {{"a", ok(300ms)}, {"b", fail(500, 0ms)}, {"c", ok(300ms)}, {"", ok(300ms)}}, 500},
        {"the first failure in list order finishes last",
         {{"a", ok(0ms)}, {"b", fail(503, 400ms)}, {"c", fail(500, 0ms)}, {"", ok(0ms)}}, 503},
        {"only the order record fails, first", {{"a", ok(300ms)}, {"b", ok(300ms)}, {"c", ok(300ms)}, {"", fail(502, 0ms)}},
         502},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Each request is answered by its sku; the order record has the key "". An unknown key
        // gets a 400, so a stray request would show up as a failure.
        services_.replyWith(kTrackPath, [replies = row.replies](const velkora::testing::StubRequest& request) {
            const auto body = json::parse(request.body);
            // A body without a sku gives "?", which is in no row's map.
            const std::string key = body["event_type"] == "Order" ? "" : body.value("sku", "?");
            const auto found = replies.find(key);
            return found != replies.end() ? found->second : StubReply::json(400, "{}");
        });
        const auto c = cart("cart-x", {product("a"), product("b"), product("c")});
        auto operation = order(purchase(c), c);
        const auto end = run(operation);
        expectReportable(operation, end);
        EXPECT_FALSE(end.error) << platform::describe(end.error);
        const auto output = operation->output();
        ASSERT_TRUE(output.isReady());
        if (row.failure) {
            ASSERT_TRUE(output.value()->isFailure());
            EXPECT_EQ(statusOf(output.value()->error()), row.failure);
        } else {
            EXPECT_TRUE(output.value()->isSuccess()) << platform::describe(output.value()->error());
        }
    }
}

TEST_F(HandleTrack, AnUnsendableOrderLineFailsThePurchaseWhileTheOtherRecordsAreStillSent) {
    services_.reply(kConnectPath, StubReply::json(200, kEngagedReply));
    services_.reply(kTrackPath, StubReply::json(200, "{}"));
    const auto c = cart("cart-y", {product("a"), product("b")});
    auto records = purchase(c);
    // An infinite price makes this record unencodable. The count of 2 below shows the other two
    // records were still sent.
    records[1]->setOriginalPrice(std::numeric_limits<double>::infinity());
    auto operation = order(records, c);
    const auto end = run(operation);
    EXPECT_FALSE(end.error) << platform::describe(end.error);
    const auto output = operation->output();
    ASSERT_TRUE(output.isReady());
    ASSERT_TRUE(output.value()->isFailure());
    EXPECT_NE(errorAs<platform::RequirementNotSatisfiedError>(output.value()->error()), nullptr);
    EXPECT_EQ(services_.requests(kTrackPath).size(), 2u);  // line "a" and the order
}

TEST_F(HandleTrack, ConnectFailureInAPurchaseStillSendsEveryRecordWithoutConnectValues) {
    services_.reply(kConnectPath, StubReply::json(500, "{}"));
    services_.reply(kTrackPath, StubReply::json(200, "{}"));
    const auto c = cart("cart-z", {product("a"), product("b")});
    auto operation = order(purchase(c), c);
    const auto end = run(operation);
    expectReportable(operation, end);
    // The connect's 500 becomes the operation's error, but every send succeeds, so the output is a
    // success.
    EXPECT_EQ(statusOf(end.error), 500);
    ASSERT_TRUE(operation->output().isReady());
    EXPECT_TRUE(operation->output().value()->isSuccess());
    const auto sent = bodies(services_, kTrackPath);
    ASSERT_EQ(sent.size(), 3u);
    // Each body must lack every connect key.
    for (const auto& body : sent) expectConnectValues(body, json::object());
}

TEST_F(HandleTrack, TwoTrackOperationsNeverOverlapOnTheWire) {
    // Each request is answered slowly and marked with its operation's cart id. Without the
    // exclusion the later operations' connect requests would arrive while the first one's
    // requests are still open.
    struct Wire {
        std::mutex mutex;
        std::vector<std::string> arrivals;     // cart id per request, in order of arrival
        std::map<std::string, int> open;       // open requests per cart id
        // Entries read "X during Y", meaning a request for cart X arrived while Y still had one
        // open.
        std::vector<std::string> overlaps;
    };
    auto wire = std::make_shared<Wire>();
    // Under the lock, notes any other cart with an open request, logs the arrival and marks the
    // request open. The lock is released before the 80 ms sleep so that a concurrent request could
    // arrive and be seen.
    auto answer = [wire](const std::string& cartId, StubReply reply) {
        {
            std::lock_guard lock(wire->mutex);
            for (const auto& [other, count] : wire->open) {
                if (other != cartId && count > 0) wire->overlaps.push_back(cartId + " during " + other);
            }
            wire->arrivals.push_back(cartId);
            ++wire->open[cartId];
        }
        std::this_thread::sleep_for(80ms);  // the request stays open meanwhile
        std::lock_guard lock(wire->mutex);
        --wire->open[cartId];
        return reply;
    };
    services_.replyWith(kConnectPath, [answer](const velkora::testing::StubRequest& request) {
        // The connect body holds the cart id under `cart.cartId`; a track body holds it under
        // `cart_id`.
        return answer(json::parse(request.body)["cart"]["cartId"].get<std::string>(), StubReply::json(200, kEngagedReply));
    });
    services_.replyWith(kTrackPath, [answer](const velkora::testing::StubRequest& request) {
        return answer(json::parse(request.body)["cart_id"].get<std::string>(), StubReply::json(200, "{}"));
    });

    // Cart A has two products, so its requests are a connect, two lines and the order (4). B and C
    // each make a connect and one send (2 each), 8 in all.
    const auto cartA = cart("A", {product("a"), product("b")});
    const auto cartB = cart("B");
    const auto cartC = cart("C");
    std::vector<std::shared_ptr<platform::Operation>> operations = {
        order(purchase(cartA), cartA),
        event(record(VelkoraEventType::pageView, cartB), cartB),
        event(record(VelkoraEventType::clearCart, cartC), cartC),
    };
    std::vector<std::future<Finish>> ends;
    // The futures are taken before the operations are queued, so no finish can be missed.
    for (const auto& operation : operations) ends.push_back(whenFinished(operation));
    static auto* queue = new platform::OperationQueue();  // no limit of its own: only the exclusion orders them
    for (const auto& operation : operations) queue->addOperation(operation);
    for (auto& end : ends) EXPECT_TRUE(await(end).finished);

    std::lock_guard lock(wire->mutex);
    EXPECT_TRUE(wire->overlaps.empty()) << ::testing::PrintToString(wire->overlaps);
    // One operation's requests (connect, then its sends) all come before the next one's.
    ASSERT_EQ(wire->arrivals.size(), (1u + 3u) + 2u + 2u);
    // `done` holds the cart ids whose run of arrivals has ended; seeing one of them again means
    // two operations interleaved.
    std::set<std::string> done;
    for (std::size_t i = 0; i < wire->arrivals.size(); ++i) {
        const auto& id = wire->arrivals[i];
        EXPECT_FALSE(done.count(id)) << id << " came back after another operation had started";
        // An id's run ends when the next arrival has a different id.
        if (i + 1 < wire->arrivals.size() && wire->arrivals[i + 1] != id) done.insert(id);
    }
}

TEST_F(HandleTrack, CancelledWhileConnectingItSendsNothingAndEndsWithTheCancellation) {
    // The connect request is never answered, so the operation is still connecting when it is
    // cancelled.
    services_.reply(kConnectPath, StubReply::stall());
    services_.reply(kTrackPath, StubReply::json(200, "{}"));
    const auto c = cart();
    auto operation = event(record(VelkoraEventType::pageView, c), c);
    auto finished = whenFinished(operation);
    static auto* queue = new platform::OperationQueue();
    queue->addOperation(operation);
    // Waiting until the connect request has reached the stub makes sure the cancellation happens
    // mid-connect.
    ASSERT_TRUE(services_.waitForRequests(kConnectPath, 1));
    operation->cancel(toError(VelkoraErrors::operationCanceled()));
    const auto end = await(finished);
    EXPECT_EQ(kindOf(end.error), VelkoraErrors::Case::operationCanceled);
    // After the cancellation the output is never set, so it stays pending.
    EXPECT_TRUE(operation->output().isPending());
    // No send was made after the cancellation.
    EXPECT_TRUE(services_.requests(kTrackPath).empty());
}
