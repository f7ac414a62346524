// Many threads calling the facade at once: every call is answered exactly once.
#include "E2ESupport.hpp"

#include <atomic>
#include <cstdlib>
#include <map>

using namespace e2e;
using namespace velkora;

namespace {

TEST(ConcurrentCalls, EveryCallFromEightThreadsGetsExactlyOneReport) {
    constexpr int kThreads = 8;
    constexpr int kCallsPerThread = 1000;
    auto& environment = Environment::shared();
    auto delegate = std::make_shared<Recorder>();
    environment.configure(configuredConfiguration(), delegate, 100);
    // Some sends fail, so failures are counted too.
    environment.services().replyWith(kTrackPath, [](const velkora::testing::StubRequest& request) {
        return request.body.find("\"ClearCart\"") != std::string::npos ? StubReply::json(503, "{}")
                                                                       : StubReply::json(200, "{}");
    });

    std::atomic<int> trackCalls{0};
    std::atomic<int> incentiveCalls{0};
    std::atomic<int> failingCalls{0};  // refused page kinds and clear-cart sends
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            const VelkoraCart cart("cart-" + std::to_string(t), {product("a", 1.5, 2.0, 1), product("b", 3.0, 3.0, 2)},
                                   7.5, 8.0, 3);
            const auto item = product("a", 1.5, 2.0, 1);
            for (int i = 0; i < kCallsPerThread; ++i) {
                const auto page = VelkoraPageType::cartPage;
                switch ((i + t) % 12) {
                    case 0: VelkoraSDK::trackPageView(page, cart, "r", std::nullopt, "C", true); break;
                    case 1: VelkoraSDK::trackMinimizeView(page, cart, "C"); break;
                    case 2: VelkoraSDK::trackMaximizeView(page, cart, std::nullopt); break;
                    case 3: VelkoraSDK::trackCopyCoupon(page, cart, "C"); break;
                    case 4: VelkoraSDK::trackInsertCouponToCart(page, cart, "C"); break;
                    case 5: VelkoraSDK::trackItemAddedToCart(page, cart, item); break;
                    case 6: VelkoraSDK::trackItemRemovedFromCart(page, cart, item); break;
                    case 7:
                        VelkoraSDK::trackClearCart(page, cart, std::nullopt);
                        failingCalls.fetch_add(1);
                        break;
                    case 8:
                        VelkoraSDK::trackCompletedPurchase(page, cart, "o", "C", std::vector<std::string>{"C"}, 0, false);
                        break;
                    case 9:
                        VelkoraSDK::trackClearCart(static_cast<VelkoraPageType>(3), cart, std::nullopt);
                        failingCalls.fetch_add(1);
                        break;
                    case 10:
                        VelkoraSDK::getIncentive(cart, page);
                        incentiveCalls.fetch_add(1);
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

    const std::size_t calls = static_cast<std::size_t>(trackCalls + incentiveCalls);
    EXPECT_TRUE(delegate->waitFor(calls, std::chrono::minutes(10))) << delegate->count() << " of " << calls;
    Environment::drain();
    const auto reports = delegate->take();
    ASSERT_EQ(reports.size(), calls);
    std::size_t tracks = 0;
    std::size_t failures = 0;
    for (const auto& report : reports) {
        tracks += report.isTrack ? 1 : 0;
        failures += report.error ? 1 : 0;
        if (report.error) {
            const bool refused = report.error->domain() == "VelkoraErrorDomain" && report.error->code() == 4900;
            const bool unavailable = report.error->code() == 503;
            EXPECT_TRUE(refused || unavailable) << report.error->domain() << " " << report.error->code() << ": "
                                                << report.error->localizedDescription();
        }
        // A report holds a reply or an error, never both, never neither.
        EXPECT_NE(report.error.has_value(), static_cast<bool>(report.track || report.incentive));
    }
    EXPECT_EQ(tracks, static_cast<std::size_t>(trackCalls.load()));
    if (failures != static_cast<std::size_t>(failingCalls.load())) {
        std::map<std::string, int> kinds;
        for (const auto& report : reports) {
            if (report.error) {
                ++kinds[std::string(report.isTrack ? "track " : "incentive ") + report.error->domain() + " " +
                        std::to_string(report.error->code()) + " " + report.error->localizedDescription()];
            }
        }
        for (const auto& [kind, count] : kinds) ADD_FAILURE() << count << " x " << kind;
    }
    EXPECT_EQ(failures, static_cast<std::size_t>(failingCalls.load()));
    VelkoraSDK::setDelegate(nullptr);
}

}  // namespace
