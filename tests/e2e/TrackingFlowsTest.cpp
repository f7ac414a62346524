// Every configured call through the facade: what goes on the wire and what the delegate hears.
#include "E2ESupport.hpp"

#include "manager/VelkoraSDKQueue.hpp"
#include "platform/operations/OperationQueue.hpp"
#include "support/CallsOver.hpp"
#include "support/Gate.hpp"

#include <atomic>
#include <functional>
#include <limits>
#include <set>

using namespace e2e;
using namespace velkora;

namespace {

// The three products have quantities 2, 1 and 0, so records built from this cart include a line
// with quantity 0.
const VelkoraCart kCart("cart-1",
                        {product("a", 19.99, 24.5, 2, {"shoes", "sale"}), product("b", 20.0, 20.0, 1),
                         product("c", 4.5, 5.0, 0)},
                        64.48, 59.98, 3);

class TrackingFlows : public ::testing::Test {
protected:
    void SetUp() override {
        // The static local runs once per process. SettersChangeWhatLaterCallsSend later checks
        // that no request body ever contains "early".
        static const bool configured = [] {
            // Before the first configure call the setters have nothing to change: none of
            // these values may reach the wire.
            VelkoraSDK::setClientId("early-client", true);
            VelkoraSDK::setAttributes({{"early", "early-value"}});
            VelkoraSDK::setTrafficSources({"early-source"});
            // Configured straight at the stub services.
            Environment::shared().configure(configuredConfiguration(), nullptr, 0);
            return true;
        }();
        (void)configured;
        VelkoraSDK::setDelegate(delegate_);
    }
    void TearDown() override {
        Environment::drain();
        VelkoraSDK::setDelegate(nullptr);
        // Every test must take each report its calls produced; a leftover report fails the test
        // that caused it.
        EXPECT_TRUE(delegate_->takeOnceQuiet(0).empty()) << "a report that no call asked for";
    }

    StubServices& services() { return Environment::shared().services(); }

    /// The body of the track request that the next report answered.
    json sendAndTakeBody(const std::function<void()>& call) {
        const auto before = services().requests(kTrackPath).size();
        call();
        const auto report = delegate_->next();
        EXPECT_FALSE(report.error) << report.error->localizedDescription();
        EXPECT_TRUE(report.track);
        const auto bodies = Environment::shared().bodies(kTrackPath);
        // Sends queued earlier (tier-reached records) may come first; this one is queued last.
        EXPECT_GE(bodies.size(), before + 1);
        return bodies.size() > before ? bodies.back() : json();
    }

    std::shared_ptr<Recorder> delegate_ = std::make_shared<Recorder>();
};

TEST_F(TrackingFlows, EachEventSetsItsOwnValuesOnTheWire) {
    const auto page = VelkoraPageType::productPage;
    const auto item = product("sku-9", 12.0, 24.5, 0, {"shoes", "sale"});
    struct Row {
        const char* name;
        std::function<void()> call;
        const char* eventType;
        json expected;                     // members that must hold these values
        std::vector<const char*> absent;  // members that must be left out
    };
    // What a setter that is not called leaves: the record's own starting values.
    const json untouched = {{"tracking_id", ""},        {"quantity", 0},
                            {"original_price", 0},      {"sku", ""},
                            {"category", ""},           {"purchase_amount", 0},
                            {"cart_discount_value", 0}, {"referrer", ""},
                            {"page_referrer", ""},      {"organic_discount", ""},
                            {"added_other_incentive_type", 0}, {"brivantel_pixel", 0}};
    // Merges a row's values over the starting values, so each row lists only what its call
    // changes.
    auto with = [&](json values) {
        json merged = untouched;
        merged.update(values);
        return merged;
    };
    // Coupon events set coupon_code but leave applied_coupon empty and never send "show".
    auto couponEvent = [&](const char* name, std::function<void()> call, const char* eventType) {
        return Row{name, std::move(call), eventType, with({{"coupon_code", "C1"}, {"applied_coupon", ""}}),
                   {"show"}};
    };
    const std::vector<Row> rows = {
        {"page view",
         [&] { VelkoraSDK::trackPageView(page, kCart, "https://ref", "https://page", "C1", true); },
         "PageView",
         with({{"referrer", "https://ref"}, {"page_referrer", "https://page"}, {"coupon_code", "C1"},
               {"applied_coupon", ""}, {"show", "True"}, {"page_type", "productPage"}}),
         {}},
        {"page view without coupon",
         [&] { VelkoraSDK::trackPageView(page, kCart, std::nullopt, std::nullopt, std::nullopt, false); },
         "PageView",
         [&] {
             // Members passed as nullopt are left out of the body. They are erased here and listed
             // under `absent` instead.
             json values = with({{"applied_coupon", ""}, {"show", "False"}});
             values.erase("referrer");  // set to none: left out
             values.erase("page_referrer");
             return values;
         }(),
         {"coupon_code", "referrer", "page_referrer"}},
        couponEvent("minimize", [&] { VelkoraSDK::trackMinimizeView(page, kCart, "C1"); }, "WidgetMinimizeView"),
        couponEvent("maximize", [&] { VelkoraSDK::trackMaximizeView(page, kCart, "C1"); }, "WidgetMaximizeView"),
        couponEvent("copy coupon", [&] { VelkoraSDK::trackCopyCoupon(page, kCart, "C1"); }, "CouponCopied"),
        couponEvent("insert coupon", [&] { VelkoraSDK::trackInsertCouponToCart(page, kCart, "C1"); },
                    "InsertCouponToCart"),
        couponEvent("clear cart", [&] { VelkoraSDK::trackClearCart(page, kCart, "C1"); }, "ClearCart"),
        {"clear cart without coupon", [&] { VelkoraSDK::trackClearCart(page, kCart, std::nullopt); }, "ClearCart",
         untouched, {"coupon_code", "show"}},
        {"item added",
         [&] { VelkoraSDK::trackItemAddedToCart(page, kCart, item); },
         "ItemAdded",
         with({{"original_price", 2450}, {"quantity", 0}, {"sku", "sku-9"}, {"category", "shoes, sale"}}),
         {"coupon_code", "show"}},
        {"item removed",
         [&] { VelkoraSDK::trackItemRemovedFromCart(page, kCart, product("sku-8", 12.0, 24.5, 7)); },
         "ItemRemoved",
         with({{"original_price", 2450}, {"quantity", 7}, {"sku", "sku-8"}, {"category", ""}}),
         {"coupon_code", "show"}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const json body = sendAndTakeBody(row.call);
        EXPECT_EQ(body.value("event_type", ""), row.eventType) << body.dump();
        EXPECT_EQ(body.value("cart_id", ""), "cart-1");
        EXPECT_EQ(body.value("operation_name", ""), "Spring");  // the connect reply reached the record
        for (const auto& [key, value] : row.expected.items()) {
            // contains() is checked first because indexing a const json with a missing key is not
            // allowed. A missing member then shows as "<absent>" in the failure message.
            EXPECT_EQ(body.contains(key) ? body[key] : json("<absent>"), value) << key;
        }
        for (const char* key : row.absent) EXPECT_FALSE(body.contains(key)) << key << " in " << body.dump();
    }
}

// One connect serves the whole purchase. The sends are three OrderLine records, one for each
// product including the one with quantity 0, plus one Order.
TEST_F(TrackingFlows, PurchaseOfThreeItemsIsOneConnectFourSendsAndOneReport) {
    const auto connectsBefore = services().requests(kConnectPath).size();
    const auto sendsBefore = services().requests(kTrackPath).size();
    const VelkoraCart cart("cart-7",
                           {product("a", 19.99, 24.5, 2, {"shoes", "sale"}), product("b", 20.0, 20.0, 1),
                            product("c", 4.5, 5.0, 0)},
                           44.49, 49.49, 3, 5.0);
    // The library's share differs from the cart's discount, so each record shows which it took.
    VelkoraSDK::trackCompletedPurchase(VelkoraPageType::confirmationPage, cart, "order-77", "SPRING",
                                       std::vector<std::string>{"SPRING", "VIP"}, 3.0, true);
    const auto report = delegate_->next();
    EXPECT_TRUE(report.isTrack);
    EXPECT_TRUE(report.track);
    EXPECT_FALSE(report.error);
    EXPECT_EQ(services().requests(kConnectPath).size() - connectsBefore, 1u);
    ASSERT_EQ(services().requests(kTrackPath).size() - sendsBefore, 4u);

    // The sends run at once, so they may arrive in any order.
    std::map<std::string, json> lines;
    // trackBodies returns earlier tests' bodies too. Filtering on cart-7 and keying by sku makes
    // arrival order irrelevant.
    for (const auto& body : Environment::shared().trackBodies("OrderLine")) {
        if (body.value("cart_id", "") == "cart-7") lines[body.value("sku", "")] = body;
    }
    ASSERT_EQ(lines.size(), 3u);
    const struct {
        const char* sku;
        int purchaseAmount, originalPrice, quantity;
        const char* category;
    } expectedLines[] = {{"a", 1999, 2450, 2, "shoes, sale"}, {"b", 2000, 2000, 1, ""}, {"c", 450, 500, 0, ""}};
    for (const auto& line : expectedLines) {
        SCOPED_TRACE(line.sku);
        const json& body = lines[line.sku];
        EXPECT_EQ(body["purchase_amount"], line.purchaseAmount);
        EXPECT_EQ(body["original_price"], line.originalPrice);
        EXPECT_EQ(body["quantity"], line.quantity);
        EXPECT_EQ(body.value("category", ""), line.category);
        EXPECT_EQ(body["tracking_id"], "order-77");
        // 3.0 becomes 300.
        EXPECT_EQ(body["cart_discount_value"], 300);  // the discount the app attributes to the library
        EXPECT_EQ(body["coupon_code"], "SPRING");
        EXPECT_EQ(body["applied_coupon"], "SPRING, VIP");
        EXPECT_EQ(body["organic_discount"], "False");
        EXPECT_EQ(body["page_type"], "confirmationPage");
        EXPECT_EQ(body["brivantel_pixel"], 0);             // only the order compares the coupons
        EXPECT_EQ(body["added_other_incentive_type"], 0);  // only the order carries it
    }
    const auto orders = Environment::shared().trackBodies("Order");
    ASSERT_FALSE(orders.empty());
    const json& order = orders.back();
    // The cart total 44.49 becomes 4449.
    EXPECT_EQ(order["purchase_amount"], 4449);
    EXPECT_EQ(order["cart_id"], "cart-7");
    EXPECT_EQ(order["cart_discount_value"], 500);  // the cart's own discount
    EXPECT_EQ(order["tracking_id"], "order-77");
    EXPECT_EQ(order["coupon_code"], "SPRING");
    EXPECT_EQ(order["applied_coupon"], "SPRING, VIP");
    EXPECT_EQ(order["organic_discount"], "False");
    EXPECT_EQ(order["added_other_incentive_type"], 1);
    EXPECT_EQ(order["brivantel_pixel"], 1);  // the applied coupons contain the coupon code
    EXPECT_EQ(order["sku"], "");
}

TEST_F(TrackingFlows, OrganicFlagComparesTheCartDiscountWithTheLibrarysShare) {
    const struct {
        std::optional<double> cartDiscount;
        double librarysShare;
        const char* organic;
        int cartDiscountOnWire;
    } rows[] = {
        {std::nullopt, 0.0, "True", 0},
        {5.0, 5.0, "True", 500},
        {4.99, 5.0, "False", 499},
        {std::nullopt, 2.5, "False", 0},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.librarysShare);
        // The carts are empty, so sendAndTakeBody's last body is the Order itself.
        const VelkoraCart empty = row.cartDiscount ? VelkoraCart("cart-o", {}, 10, 10, 0, *row.cartDiscount)
                                                   : VelkoraCart("cart-o", {}, 10, 10, 0);
        const json body = sendAndTakeBody([&] {
            VelkoraSDK::trackCompletedPurchase(VelkoraPageType::confirmationPage, empty, std::nullopt, std::nullopt,
                                               std::nullopt, row.librarysShare, false);
        });
        // An empty cart sends the order alone.
        EXPECT_EQ(body["event_type"], "Order");
        EXPECT_EQ(body["organic_discount"], row.organic);
        EXPECT_EQ(body["cart_discount_value"], row.cartDiscountOnWire);
        EXPECT_EQ(body["added_other_incentive_type"], 0);
    }
}

TEST_F(TrackingFlows, IncentiveRepliesAreReportedAndEachTierRiseSendsOneTierReached) {
    // The app's last coupon event had a code; tier-reached records still carry none.
    sendAndTakeBody([] { VelkoraSDK::trackCopyCoupon(VelkoraPageType::cartPage, kCart, "C9"); });
    // Starts from no tier, whatever earlier tests left; a rise is an index above the last
    // reply's (-1 for a reply without a tier).
    services().reply(kIncentivePath, StubReply::json(200, incentiveReply(std::nullopt)));
    VelkoraSDK::getIncentive(kCart, VelkoraPageType::cartPage);
    ASSERT_TRUE(delegate_->next().incentive);
    const struct {
        std::optional<int> index;
        bool rises;
    } rows[] = {{0, true}, {0, false}, {2, true}, {1, false}, {2, true}, {std::nullopt, false}, {0, true}};
    const auto tierReachedBefore = Environment::shared().trackBodies("TierReached").size();
    std::vector<int> risen;
    int call = 0;
    for (const auto& row : rows) {
        SCOPED_TRACE(call);
        services().reply(kIncentivePath, StubReply::json(200, incentiveReply(row.index)));
        ++call;
        // Each call uses a different cart id and total, so each tier-reached record can be matched
        // to the call that rose.
        const VelkoraCart cart("cart-t" + std::to_string(call - 1), {}, 10.0 * call, 10, 1);
        VelkoraSDK::getIncentive(cart, VelkoraPageType::cartPage);
        const auto report = delegate_->next();
        EXPECT_FALSE(report.isTrack);
        ASSERT_TRUE(report.incentive);
        EXPECT_FALSE(report.error);
        EXPECT_EQ(report.incentive->currentTier().has_value(), row.index.has_value());
        if (row.rises) risen.push_back(*row.index);
    }
    // A later track call is queued behind every tier-reached send, so they have all gone out.
    const json last = sendAndTakeBody([] { VelkoraSDK::trackCopyCoupon(VelkoraPageType::homePage, VelkoraCart(), "X"); });
    EXPECT_EQ(last["current_tier_index"], 1);  // records carry the last reply's tier, counted from 1
    EXPECT_TRUE(delegate_->take().empty()) << "tier-reached successes must stay silent";

    const auto sent = Environment::shared().trackBodies("TierReached");
    // Tier-reached bodies arrive in the order the rises happened, so they are matched to `risen`
    // by position.
    ASSERT_EQ(sent.size() - tierReachedBefore, risen.size());
    for (std::size_t i = 0; i < risen.size(); ++i) {
        const json& body = sent[tierReachedBefore + i];
        // Risen indices 0, 2, 2, 0 go on the wire as 1, 3, 3, 1.
        EXPECT_EQ(body["current_tier_index"], risen[i] + 1);
        EXPECT_EQ(body["page_type"], "cartPage");
        EXPECT_FALSE(body.contains("coupon_code"));
    }
    // Each tier-reached record names the cart of the request that rose: calls 0, 2, 4 and 6.
    const std::vector<std::string> carts = {"cart-t0", "cart-t2", "cart-t4", "cart-t6"};
    // The bound on sent.size() keeps the loop inside the vector even if fewer records arrived.
    for (std::size_t i = 0; i < carts.size() && tierReachedBefore + i < sent.size(); ++i) {
        EXPECT_EQ(sent[tierReachedBefore + i]["cart_id"], carts[i]);
    }
}

TEST_F(TrackingFlows, TheLargestTierIndexSaturatesAndLaterEventsStillGoOut) {
    json reply = json::parse(incentiveReply(0));
    // Adding 1 for the wire would overflow int64. The record instead carries the maximum value
    // itself.
    reply["currentTier"]["index"] = std::numeric_limits<std::int64_t>::max();
    services().reply(kIncentivePath, StubReply::json(200, reply.dump()));
    VelkoraSDK::getIncentive(kCart, VelkoraPageType::cartPage);
    ASSERT_TRUE(delegate_->next().incentive);

    const json body = sendAndTakeBody([] {
        VelkoraSDK::trackItemAddedToCart(VelkoraPageType::productPage, kCart, product("sku-7", 3.0, 4.0, 1));
    });
    EXPECT_EQ(body["event_type"], "ItemAdded");
    EXPECT_EQ(body["sku"], "sku-7");
    EXPECT_EQ(body["current_tier_index"], std::numeric_limits<std::int64_t>::max());

    // Later tests start from no tier.
    services().reply(kIncentivePath, StubReply::json(200, incentiveReply(std::nullopt)));
    VelkoraSDK::getIncentive(kCart, VelkoraPageType::cartPage);
    ASSERT_TRUE(delegate_->next().incentive);
}

TEST_F(TrackingFlows, FailuresReachTheDelegateOnceAndTheNextCallWorks) {
    // A control-group shopper gets no incentive, and the stored reply stays as it was.
    services().reply(kIncentivePath, StubReply::json(200, incentiveReply(3)));
    VelkoraSDK::getIncentive(kCart, VelkoraPageType::cartPage);
    ASSERT_TRUE(delegate_->next().incentive);
    // Let the tier-reached send of that rise go out before the services change their replies.
    sendAndTakeBody([] { VelkoraSDK::trackClearCart(VelkoraPageType::cartPage, kCart, std::nullopt); });
    services().reply(kConnectPath, StubReply::json(200, R"([{"engagement": {"id": "eng-7", "operationId": "op-1"},
        "variant": {"name": "A", "isControl": true, "isEngagementVisible": true}}])"));
    VelkoraSDK::getIncentive(kCart, VelkoraPageType::cartPage);
    auto report = delegate_->next();
    EXPECT_FALSE(report.incentive);
    // The rejected call gives an error and no incentive, and the last stored reply still holds
    // tier 3 from the call before.
    expectDefaultConverted(report.error, 6);  // controlUser
    EXPECT_EQ(VelkoraManager::manager().lastReceivedIncentiveResposne()->currentTier()->index(), 3);
    services().reply(kConnectPath, StubReply::json(200, kEngagedConnect));

    // A refused send reports its failure, not a reply.
    services().reply(kTrackPath, StubReply::json(500, R"({"error": "busy"})"));
    VelkoraSDK::trackClearCart(VelkoraPageType::cartPage, kCart, std::nullopt);
    report = delegate_->next();
    EXPECT_FALSE(report.track);
    ASSERT_TRUE(report.error);
    EXPECT_EQ(report.error->domain(), "Velkora.HTTPStatusError");
    EXPECT_EQ(report.error->code(), 500);

    // A purchase whose order line fails reports that failure once.
    services().replyWith(kTrackPath, [](const velkora::testing::StubRequest& request) {
        return json::parse(request.body).value("event_type", "") == "OrderLine" ? StubReply::json(500, "{}")
                                                                                : StubReply::json(200, "{}");
    });
    VelkoraSDK::trackCompletedPurchase(VelkoraPageType::confirmationPage, kCart, std::nullopt, std::nullopt, std::nullopt,
                                       0, false);
    report = delegate_->next();
    EXPECT_FALSE(report.track);
    ASSERT_TRUE(report.error);
    EXPECT_EQ(report.error->domain(), "Velkora.HTTPStatusError");
    EXPECT_EQ(report.error->code(), 500);

    services().reply(kTrackPath, StubReply::json(200, "{}"));
    const json body = sendAndTakeBody([] { VelkoraSDK::trackClearCart(VelkoraPageType::cartPage, kCart, std::nullopt); });
    // Tier 3 is still stored, because the control-group reply did not replace it.
    EXPECT_EQ(body["current_tier_index"], 4);  // tier 3, counted from 1
}

TEST_F(TrackingFlows, ATierReachedSendWhoseConnectFailedReportsTheConnectsOwnError) {
    // From no tier to tier 1: the incentive call's own connect works, the tier-reached
    // record's connect loses its connection; the record is still sent, and succeeds.
    services().reply(kIncentivePath, StubReply::json(200, incentiveReply(std::nullopt)));
    VelkoraSDK::getIncentive(kCart, VelkoraPageType::cartPage);
    ASSERT_TRUE(delegate_->next().incentive);
    // The counter is shared by the stub's copy of the lambda and this test. The first connect, the
    // incentive call's, succeeds; every later connect is dropped.
    auto connects = std::make_shared<std::atomic<int>>(0);
    services().replyWith(kConnectPath, [connects](const velkora::testing::StubRequest&) {
        return connects->fetch_add(1) == 0 ? StubReply::json(200, kEngagedConnect) : StubReply::drop();
    });
    services().reply(kIncentivePath, StubReply::json(200, incentiveReply(1)));
    const auto tierReachedBefore = Environment::shared().trackBodies("TierReached").size();
    VelkoraSDK::getIncentive(kCart, VelkoraPageType::cartPage);
    ASSERT_TRUE(delegate_->waitFor(2));
    auto reports = delegate_->take();
    ASSERT_EQ(reports.size(), 2u);
    // The two reports can arrive in either order, so they are swapped until the incentive report
    // comes first.
    if (reports[0].isTrack) std::swap(reports[0], reports[1]);
    EXPECT_TRUE(reports[0].incentive);
    const Report& report = reports[1];
    EXPECT_TRUE(report.isTrack);
    EXPECT_FALSE(report.track);
    ASSERT_TRUE(report.error);
    EXPECT_EQ(report.error->domain(), "NSURLErrorDomain");
    EXPECT_EQ(report.error->code(), -1005);
    // The tier-reached record is sent even though its connect failed, and it is sent exactly once.
    EXPECT_EQ(Environment::shared().trackBodies("TierReached").size(), tierReachedBefore + 1);
    services().reply(kConnectPath, StubReply::json(200, kEngagedConnect));
}

TEST_F(TrackingFlows, CancelledOperationsReportCancellationOnce) {
    // Stalled connects hold both calls in mid-exchange until they are cancelled.
    services().reply(kConnectPath, StubReply::stall());
    const auto connectsBefore = services().requests(kConnectPath).size();
    VelkoraSDK::trackCopyCoupon(VelkoraPageType::cartPage, kCart, "C1");
    VelkoraSDK::getIncentive(kCart, VelkoraPageType::cartPage);
    // Both wait in the connect exchange (tracks and incentives hold different categories); the
    // purchase waits for the track before it, not started yet.
    VelkoraSDK::trackCompletedPurchase(VelkoraPageType::confirmationPage, kCart, "order-c", std::nullopt,
                                       std::nullopt, 0, false);
    // Waiting for both connects ensures the track and the incentive are in flight, not only
    // queued, when they are cancelled.
    ASSERT_TRUE(services().waitForRequests(kConnectPath, connectsBefore + 2));
    VelkoraSDKQueue::sdkQueue()->cancelAllOperations();
    ASSERT_TRUE(delegate_->waitFor(3));
    const auto cancelled = delegate_->take();
    ASSERT_EQ(cancelled.size(), 3u);
    int tracks = 0;
    for (const auto& report : cancelled) {
        tracks += report.isTrack ? 1 : 0;
        EXPECT_FALSE(report.track);
        EXPECT_FALSE(report.incentive);
        expectDefaultConverted(report.error, 5);  // operationCanceled, not converted
    }
    // The coupon copy and the purchase are tracks; the incentive call is not. Each of the three
    // reports its cancellation exactly once.
    EXPECT_EQ(tracks, 2);
    services().reply(kConnectPath, StubReply::json(200, kEngagedConnect));

    // Later calls run after the cancelled ones have finished; each gets its own report only.
    sendAndTakeBody([] { VelkoraSDK::trackClearCart(VelkoraPageType::cartPage, kCart, std::nullopt); });
    VelkoraSDK::getIncentive(kCart, VelkoraPageType::cartPage);
    const auto report = delegate_->next();
    EXPECT_TRUE(report.incentive);
    EXPECT_TRUE(delegate_->take().empty());
}

TEST_F(TrackingFlows, TheDelegateInForceWhenTheResultArrivesHearsIt) {
    // The 300 ms delay lets the replacement delegate be set before either result arrives. The
    // original delegate must hear nothing.
    services().reply(kConnectPath, StubReply::json(200, kEngagedConnect).after(300ms));
    VelkoraSDK::trackCopyCoupon(VelkoraPageType::cartPage, kCart, "C1");
    VelkoraSDK::getIncentive(kCart, VelkoraPageType::cartPage);
    auto replacement = std::make_shared<Recorder>();
    VelkoraSDK::setDelegate(replacement);
    ASSERT_TRUE(replacement->waitFor(2));
    const auto heard = replacement->take();
    ASSERT_EQ(heard.size(), 2u);
    EXPECT_NE(heard[0].isTrack, heard[1].isTrack);
    for (const auto& report : heard) EXPECT_TRUE(report.track || report.incentive);
    EXPECT_TRUE(delegate_->reports().empty());

    // A delegate released while its calls are in flight: their results are dropped, nothing fails.
    // Their connect is held, so their operations are still queued when taken.
    auto held = std::make_shared<velkora::testing::Gate>();
    services().replyWith(kConnectPath, [held](const velkora::testing::StubRequest&) {
        held->wait();
        return StubReply::json(200, kEngagedConnect);
    });
    std::vector<std::shared_ptr<platform::Operation>> inFlight;
    {
        auto shortLived = std::make_shared<Recorder>();
        VelkoraSDK::setDelegate(shortLived);
        VelkoraSDK::trackCopyCoupon(VelkoraPageType::cartPage, kCart, "C1");
        VelkoraSDK::getIncentive(kCart, VelkoraPageType::cartPage);
        // shortLived goes out of scope at the closing brace while its calls are still held.
        inFlight = VelkoraSDKQueue::sdkQueue()->operations();
    }
    held->open();
    services().reply(kConnectPath, StubReply::json(200, kEngagedConnect));
    EXPECT_GE(inFlight.size(), 2u) << "the two calls' operations";
    // operationsOver() waits until every operation in the snapshot has finished, so nothing from
    // those calls can reach `replacement` afterwards.
    ASSERT_TRUE(velkora::testing::operationsOver(inFlight));  // their results have been dropped
    VelkoraSDK::setDelegate(replacement);
    VelkoraSDK::trackClearCart(VelkoraPageType::cartPage, kCart, std::nullopt);
    EXPECT_TRUE(replacement->next().track);
    Environment::drain();
    // After draining, `replacement` must hold nothing besides the clear-cart report it already
    // took.
    EXPECT_TRUE(replacement->takeOnceQuiet(0).empty());
}

TEST_F(TrackingFlows, SettersChangeWhatLaterCallsSend) {
    VelkoraSDK::setClientId("client-2", false);
    VelkoraSDK::setAttributes({{"segment", "b2b"}});
    const auto before = services().requests(kConnectPath).size();
    sendAndTakeBody([] { VelkoraSDK::trackClearCart(VelkoraPageType::cartPage, kCart, std::nullopt); });
    const auto connects = Environment::shared().bodies(kConnectPath);
    ASSERT_GT(connects.size(), before);
    const json& audience = connects.back()["audience"];
    // The connect sent after the setters carries both the new client id and the new attribute in
    // its audience.
    EXPECT_EQ(audience.dump().find("client-2") != std::string::npos, true) << audience.dump();
    EXPECT_EQ(audience.dump().find("b2b") != std::string::npos, true) << audience.dump();

    // An empty traffic-source list still counts as configured; the configuration is unchanged otherwise.
    VelkoraSDK::setTrafficSources({});
    sendAndTakeBody([] { VelkoraSDK::trackClearCart(VelkoraPageType::cartPage, kCart, std::nullopt); });
    // Resets the client id and traffic sources, because setter state lasts into later tests.
    VelkoraSDK::setClientId("client-1", false);
    VelkoraSDK::setTrafficSources({"email"});

    // What was set before the process's first configure call never went anywhere.
    for (const auto& request : services().requests()) {
        EXPECT_EQ(request.body.find("early"), std::string::npos) << request.path << ": " << request.body;
    }
}

TEST_F(TrackingFlows, PageKindsWithoutACaseAreRefusedOnTheCallersThread) {
    const auto sendsBefore = services().requests().size();
    // Page types 3 and 14 are cast from integers with no case for them. Each call is refused
    // before anything is queued.
    VelkoraSDK::trackClearCart(static_cast<VelkoraPageType>(3), kCart, std::nullopt);
    VelkoraSDK::getIncentive(kCart, static_cast<VelkoraPageType>(14));
    // Taken without waiting: the reports must already be here, on this thread, and no request may
    // have been sent.
    const auto reports = delegate_->take();  // synchronous: already here
    ASSERT_EQ(reports.size(), 2u);
    for (const auto& report : reports) {
        EXPECT_EQ(report.thread, std::this_thread::get_id());
        ASSERT_TRUE(report.error);
        EXPECT_EQ(report.error->domain(), "VelkoraErrorDomain");
        EXPECT_EQ(report.error->code(), 4900);
    }
    EXPECT_EQ(services().requests().size(), sendsBefore);
}

}  // namespace

namespace {

// A delegate that throws from its callbacks must not take the app down from a library thread.
class ThrowingDelegate : public Recorder {
public:
    void trackResult(std::shared_ptr<const VelkoraTrackResponse> with, std::optional<NSError> and_) override {
        Recorder::trackResult(std::move(with), std::move(and_));
        throw std::runtime_error("app fault");
    }
    void getIncentiveResult(std::shared_ptr<const VelkoraIncentiveResponse> with,
                            std::optional<NSError> and_) override {
        Recorder::getIncentiveResult(std::move(with), std::move(and_));
        throw 42;
    }
};

TEST_F(TrackingFlows, ADelegateThatThrowsDoesNotStopTheLibrary) {
    auto throwing = std::make_shared<ThrowingDelegate>();
    VelkoraSDK::setDelegate(throwing);
    VelkoraSDK::trackCopyCoupon(VelkoraPageType::cartPage, kCart, "C1");
    EXPECT_TRUE(throwing->next().track);
    VelkoraSDK::getIncentive(kCart, VelkoraPageType::cartPage);
    EXPECT_TRUE(throwing->next().incentive);
    // The page type -1 is refused on the calling thread, so this throw happens inside the test's
    // own call, not on a library thread.
    VelkoraSDK::trackClearCart(static_cast<VelkoraPageType>(-1), kCart, std::nullopt);  // on this thread
    EXPECT_TRUE(throwing->next().error);
    VelkoraSDK::setDelegate(delegate_);
    // A normal call after the throwing delegate is replaced shows the library still sends and
    // reports.
    sendAndTakeBody([] { VelkoraSDK::trackClearCart(VelkoraPageType::cartPage, kCart, std::nullopt); });
}

}  // namespace

namespace {

TEST_F(TrackingFlows, AmountsThatCannotBeSentAreReportedAndNotSent) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double huge = 1e300;
    // Multiplying 1e300 by 100 for the wire exceeds the int64 range, and NaN has no integer value
    // at all. Neither amount can be sent.
    const VelkoraCart unsendable("cart-nan", {product("a", 1.0, 1.0, 1)}, nan, 1.0, 1);
    const VelkoraCart bigLine("cart-big", {product("a", huge, 1.0, 1)}, 1.0, 1.0, 1);
    const VelkoraCart nanShare("cart-share", {product("a", 1.0, 1.0, 1), product("b", 2.0, 2.0, 1)}, 3.0, 3.0, 2);
    const struct {
        const char* name;
        std::function<void()> call;
        const char* cartId;
        // The track events of the call that still go out: a purchase's sendable records do.
        std::multiset<std::string> sent;
    } rows[] = {
        {"item with a list price beyond 64 bits",
         [&] { VelkoraSDK::trackItemAddedToCart(VelkoraPageType::cartPage, kCart, product("x", 1.0, huge, 1)); },
         "cart-1", {}},
        {"purchase with a price beyond 64 bits",
         [&] {
             VelkoraSDK::trackCompletedPurchase(VelkoraPageType::cartPage, bigLine, std::nullopt, std::nullopt,
                                                std::nullopt, 0, false);
         },
         "cart-big", {"Order"}},
        {"purchase with a NaN share",
         [&] {
             VelkoraSDK::trackCompletedPurchase(VelkoraPageType::cartPage, nanShare, std::nullopt, std::nullopt,
                                                std::nullopt, nan, false);
         },
         "cart-share", {"Order"}},
        {"incentive for a cart with a NaN total", [&] { VelkoraSDK::getIncentive(unsendable, VelkoraPageType::cartPage); },
         "cart-nan", {}},
        {"clear cart with a NaN total", [&] { VelkoraSDK::trackClearCart(VelkoraPageType::cartPage, unsendable, "C"); },
         "cart-nan", {}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const auto tracksBefore = services().requests(kTrackPath).size();
        const auto incentivesBefore = services().requests(kIncentivePath).size();
        row.call();
        const auto report = delegate_->next();
        EXPECT_FALSE(report.track || report.incentive);
        ASSERT_TRUE(report.error);
        // The framework's requirement-not-satisfied error: there was no request to make.
        EXPECT_EQ(report.error->domain(), "Velkora.OperationError");
        EXPECT_EQ(report.error->code(), 0);
        // A purchase's sendable records may still be in flight when the report arrives, so the
        // queue is drained before counting.
        Environment::drain();
        std::multiset<std::string> sent;
        const auto tracks = Environment::shared().bodies(kTrackPath);
        for (std::size_t i = tracksBefore; i < tracks.size(); ++i) {
            EXPECT_EQ(tracks[i].value("cart_id", ""), row.cartId);
            sent.insert(tracks[i].value("event_type", ""));
        }
        // Comparing multisets checks which events were sent and how many of each: a purchase must
        // send its Order exactly once, and the other calls must send nothing.
        EXPECT_EQ(sent, row.sent);
        // None of the calls may have sent an incentive request, including the incentive call whose
        // cart total is NaN.
        EXPECT_EQ(services().requests(kIncentivePath).size(), incentivesBefore);
    }
}

}  // namespace
