// Many threads calling the facade at once: every call is answered exactly once.
#include "E2ESupport.hpp"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <map>
#include <set>

using namespace e2e;
using namespace velkora;

namespace {

// Eight threads each make 1000 facade calls, 8000 in all, each with a cart id of its own, and one
// of twelve kinds chosen by (i + t) % 12. The test then checks the delegate's reports, the
// failures they carry and the requests the services received against what each call should have
// caused.
TEST(ConcurrentCalls, EveryCallFromEightThreadsGetsExactlyOneReport) {
    constexpr int kThreads = 8;
    constexpr int kCallsPerThread = 1000;
    auto& environment = Environment::shared();
    auto delegate = std::make_shared<Recorder>();
    // The services answer the configuration fetch with a trackSessionPercent of 100, and configure
    // returns only once that reply has been applied, so no call races the configuration.
    environment.configure(configuredConfiguration(), delegate, 100);
    // Some sends fail, so failures are counted too.
    environment.services().replyWith(kTrackPath, [](const velkora::testing::StubRequest& request) {
        // Only ClearCart bodies get a 503. Those failures are the ones counted as unavailable
        // further down.
        return request.body.find("\"ClearCart\"") != std::string::npos ? StubReply::json(503, "{}")
                                                                       : StubReply::json(200, "{}");
    });

    std::atomic<int> trackCalls{0};
    std::atomic<int> incentiveCalls{0};
    std::atomic<int> refusedCalls{0};    // page kinds without a case
    std::atomic<int> clearCartCalls{0};  // answered 503
    // What each call must send, by its cart's id (each call has a cart of its own): track
    // events, and incentive requests.
    std::vector<std::map<std::string, std::multiset<std::string>>> expectedTracks(kThreads);
    std::vector<std::map<std::string, int>> expectedIncentives(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            const auto item = product("a", 1.5, 2.0, 1);
            auto& tracks = expectedTracks[t];
            auto& incentives = expectedIncentives[t];
            for (int i = 0; i < kCallsPerThread; ++i) {
                const auto page = VelkoraPageType::cartPage;
                const std::string id = "cart-" + std::to_string(t) + "-" + std::to_string(i);
                const VelkoraCart cart(id, {product("a", 1.5, 2.0, 1), product("b", 3.0, 3.0, 2)}, 7.5, 8.0, 3);
                static const char* const kEvents[] = {"PageView",   "WidgetMinimizeView", "WidgetMaximizeView",
                                                      "CouponCopied", "InsertCouponToCart", "ItemAdded",
                                                      "ItemRemoved",  "ClearCart"};
                // For example, t = 3 and i = 5 give kind 8, a completed purchase that expects two
                // OrderLine events and one Order. Kinds 0 to 7 expect the event of the same
                // position in kEvents, kind 9 expects nothing, and kinds 10 and 11 expect one
                // incentive request.
                const int kind = (i + t) % 12;
                if (kind < 8) tracks[id].insert(kEvents[kind]);
                if (kind == 8) tracks[id] = {"OrderLine", "OrderLine", "Order"};
                if (kind >= 10) ++incentives[id];
                switch (kind) {
                    case 0: VelkoraSDK::trackPageView(page, cart, "r", std::nullopt, "C", true); break;
                    case 1: VelkoraSDK::trackMinimizeView(page, cart, "C"); break;
                    case 2: VelkoraSDK::trackMaximizeView(page, cart, std::nullopt); break;
                    case 3: VelkoraSDK::trackCopyCoupon(page, cart, "C"); break;
                    case 4: VelkoraSDK::trackInsertCouponToCart(page, cart, "C"); break;
                    case 5: VelkoraSDK::trackItemAddedToCart(page, cart, item); break;
                    case 6: VelkoraSDK::trackItemRemovedFromCart(page, cart, item); break;
                    case 7:
                        VelkoraSDK::trackClearCart(page, cart, std::nullopt);
                        clearCartCalls.fetch_add(1);
                        break;
                    case 8:
                        VelkoraSDK::trackCompletedPurchase(page, cart, "o", "C", std::vector<std::string>{"C"}, 0, false);
                        break;
                    case 9:
                        // The test expects this call to be reported as a VelkoraErrorDomain 4900
                        // failure and to send nothing. It is still counted among the track calls,
                        // since its report comes through trackResult.
                        VelkoraSDK::trackClearCart(static_cast<VelkoraPageType>(3), cart, std::nullopt);
                        refusedCalls.fetch_add(1);
                        break;
                    case 10:
                        VelkoraSDK::getIncentive(cart, page);
                        incentiveCalls.fetch_add(1);
                        // Continuing skips trackCalls, so each call lands in exactly one of the
                        // two counters, whose sum is the number of reports expected.
                        continue;
                    default:
                        // Changing the configuration while calls are made from other threads.
                        VelkoraSDK::setAttributes({{"round", std::to_string(i)}});
                        VelkoraSDK::getIncentive(cart, page);
                        incentiveCalls.fetch_add(1);
                        continue;
                }
                trackCalls.fetch_add(1);
            }
        });
    }
    for (auto& thread : threads) thread.join();

    // With 8 threads of 1000 calls this is 8000, one report per call.
    const std::size_t calls = static_cast<std::size_t>(trackCalls + incentiveCalls);
    EXPECT_TRUE(delegate->waitFor(calls, std::chrono::minutes(10))) << delegate->count() << " of " << calls;
    Environment::drain();
    // Waiting a quiet window beyond the expected count lets a duplicate report show up, and the
    // size assertion then catches it.
    const auto reports = delegate->takeOnceQuiet(calls);
    ASSERT_EQ(reports.size(), calls);
    std::size_t tracks = 0;
    std::map<std::string, std::size_t> failures;  // by kind
    for (const auto& report : reports) {
        tracks += report.isTrack ? 1 : 0;
        if (report.error) {
            // Failures are keyed by domain and code, for example "Velkora.HTTPStatusError 503", so
            // each kind can be checked on its own.
            ++failures[report.error->domain() + " " + std::to_string(report.error->code())];
        }
        // A report holds a reply or an error, never both, never neither.
        EXPECT_NE(report.error.has_value(), static_cast<bool>(report.track || report.incentive));
    }
    EXPECT_EQ(tracks, static_cast<std::size_t>(trackCalls.load()));

    const std::size_t refused = failures["VelkoraErrorDomain 4900"];
    const std::size_t unavailable = failures["Velkora.HTTPStatusError 503"];
    // A kept-alive connection that the services close just as it is reused fails its request
    // (it is never sent twice): rare, and reported like any lost connection.
    const std::size_t lost = failures["NSURLErrorDomain -1005"];
    EXPECT_EQ(refused, static_cast<std::size_t>(refusedCalls.load()));
    // A ClearCart call reports either its 503 or, when its connection was lost, -1005. The two
    // checks bound unavailable between clearCartCalls - lost and clearCartCalls.
    EXPECT_LE(unavailable, static_cast<std::size_t>(clearCartCalls.load()));
    EXPECT_GE(unavailable + lost, static_cast<std::size_t>(clearCartCalls.load()));
    // Lost connections may be at most 1 in 100 calls, that is 80 of 8000.
    EXPECT_LE(lost, calls / 100);

    // On the wire: no call sent anything twice, and only calls reported lost sent less.
    std::map<std::string, std::multiset<std::string>> sentTracks;
    std::map<std::string, int> sentIncentives;
    for (const auto& body : environment.bodies(kTrackPath)) {
        const std::string event = body.value("event_type", "");
        // TierReached bodies are left out: they follow incentive replies and are not among the
        // events any call is expected to send.
        if (event != "TierReached") sentTracks[body.value("cart_id", "")].insert(event);
    }
    for (const auto& body : environment.bodies(kIncentivePath)) ++sentIncentives[body["cart"].value("cartId", "")];
    std::size_t missing = 0;
    for (int t = 0; t < kThreads; ++t) {
        for (const auto& [id, events] : expectedTracks[t]) {
            const auto& sent = sentTracks[id];
            for (const auto& event : sent) {
                EXPECT_LE(sent.count(event), events.count(event)) << id << " sent " << event << " too often";
            }
            bool shortOfSome = false;  // a call that is short is one lost report, however many it lacks
            for (const auto& event : events) shortOfSome = shortOfSome || sent.count(event) < events.count(event);
            missing += shortOfSome ? 1 : 0;
        }
        for (const auto& [id, count] : expectedIncentives[t]) {
            EXPECT_LE(sentIncentives[id], count) << id << " asked for its incentive twice";
            missing += sentIncentives[id] < count ? 1 : 0;
        }
    }
    // Each call short of requests counts once, and it must be one of the calls whose report said
    // its connection was lost.
    EXPECT_LE(missing, lost) << "requests that never went out, beyond those reported lost";
    // Refused calls sent nothing.
    for (const auto& [id, events] : sentTracks) {
        // Refused and incentive calls have no entry in expectedTracks, so any non-TierReached
        // track body carrying their cart id fails here.
        const bool asked = std::any_of(expectedTracks.begin(), expectedTracks.end(),
                                       [&id = id](const auto& calls) { return calls.count(id) == 1; });
        EXPECT_TRUE(asked) << id << " sent a track request that no call asked for";
    }
    // Once the three expected kinds are removed, any other kind with a nonzero count fails the
    // test.
    failures.erase("VelkoraErrorDomain 4900");
    failures.erase("Velkora.HTTPStatusError 503");
    failures.erase("NSURLErrorDomain -1005");
    for (const auto& [kind, count] : failures) {
        if (count > 0) ADD_FAILURE() << count << " unexpected failures: " << kind;
    }
    // Clearing the delegate stops the shared manager from handing any later report to this test's
    // recorder.
    VelkoraSDK::setDelegate(nullptr);
}

}  // namespace
