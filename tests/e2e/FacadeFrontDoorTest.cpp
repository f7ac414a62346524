// The facade's shared manager before any exchange: forwarding, function texts, delegates.
#include "manager/VelkoraSDKQueue.hpp"
#include "platform/operations/OperationQueue.hpp"
#include "support/CallsOver.hpp"
#include "support/TempDir.hpp"

#include <velkora/Velkora.hpp>

#include <gtest/gtest.h>

#include <mutex>
#include <thread>
#include <vector>

using namespace velkora;

namespace {

class Recorder : public VelkoraDelegate {
public:
    void trackResult(std::shared_ptr<const VelkoraTrackResponse>, std::optional<NSError> and_) override {
        add("track:", and_);
    }
    void getIncentiveResult(std::shared_ptr<const VelkoraIncentiveResponse>, std::optional<NSError> and_) override {
        add("incentive:", and_);
    }
    // Hands back every line gathered so far and leaves the list empty, so each check sees only the
    // reports made since the previous one.
    std::vector<std::string> taken() {
        std::lock_guard lock(mutex_);
        return std::exchange(messages_, {});
    }

private:
    // For example, an incentive report with domain "D", code 5 and description "m" becomes
    // "incentive:D 5 m".
    void add(const char* channel, const std::optional<NSError>& error) {
        std::lock_guard lock(mutex_);
        messages_.push_back(channel + (error ? error->domain() + " " + std::to_string(error->code()) + " " +
                                                   error->localizedDescription()
                                             : std::string("<none>")));
    }

    std::mutex mutex_;
    std::vector<std::string> messages_;
};

// The storage directory and the probe URL are set once for the whole suite, and the directory
// lives until the process ends.
class FacadeFrontDoor : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        storage_ = new velkora::testing::TempDir();
        auto settings = VelkoraSettings::current();
        settings.storageDirectory = storage_->str();
        // Configure calls fetch the remote configuration: a probe URL without a host fails that
        // fetch at once, so nothing leaves the machine.
        settings.reachabilityProbeURL = "file:///no-network";
        VelkoraSettings::set(settings);
    }
    static inline velkora::testing::TempDir* storage_ = nullptr;
};

// Converted for the app: the library's own domain and code, and the message naming the call.
const std::string kPrefix =
    "VelkoraErrorDomain 4902 VelkoraSDK was not properly configured, call VelkoraSDK.configure before trying to execute ";

}  // namespace

// The reports are read right after the calls, with no wait. So each refusal must reach the
// delegate before its call returns, and in the order the calls were made.
TEST_F(FacadeFrontDoor, EachOperationNamesItselfInTheNotConfiguredError) {
    // A configure call of another test may still be fetching; let it end first.
    const auto queue = VelkoraSDKQueue::sdkQueue();
    // If the queue never empties, the test stops here. Otherwise work left over from an earlier
    // test could be counted as queued by this one.
    ASSERT_TRUE(velkora::testing::callsOver(*queue));
    auto delegate = std::make_shared<Recorder>();
    VelkoraSDK::setDelegate(delegate);
    // None of these values appear in the expected texts. Only the operation's name and its
    // argument labels end up in the message.
    VelkoraCart cart("c", {}, 1, 1, 1);
    VelkoraProduct product("s", "p", 1, 1, "b", {}, std::nullopt, 1);
    const auto page = VelkoraPageType::productPage;

    VelkoraSDK::trackPageView(page, cart, std::nullopt, std::nullopt, std::nullopt, false);
    VelkoraSDK::trackMinimizeView(page, cart, std::nullopt);
    VelkoraSDK::trackMaximizeView(page, cart, std::nullopt);
    VelkoraSDK::trackCopyCoupon(page, cart, "X");
    VelkoraSDK::trackInsertCouponToCart(page, cart, "X");
    VelkoraSDK::trackItemAddedToCart(page, cart, product);
    VelkoraSDK::trackItemRemovedFromCart(page, cart, product);
    VelkoraSDK::trackCompletedPurchase(page, cart, std::nullopt, std::nullopt, std::nullopt, 0, false);
    VelkoraSDK::trackClearCart(page, cart, std::nullopt);
    VelkoraSDK::getIncentive(cart, page);

    // Each line is the channel tag, then the shared prefix, then the signature text of that call,
    // with one label per argument.
    const std::vector<std::string> expected = {
        "track:" + kPrefix + "trackPageView(pageView:cart:referrer:pageReferrer:couponCode:hasDisplayedVelkoraIncentive:)",
        "track:" + kPrefix + "trackMinimizeView(pageView:cart:couponCode:)",
        "track:" + kPrefix + "trackMaximizeView(pageView:cart:couponCode:)",
        "track:" + kPrefix + "trackCopyCoupon(pageView:cart:couponCode:)",
        "track:" + kPrefix + "trackInsertCouponToCart(pageView:cart:couponCode:)",
        "track:" + kPrefix + "trackItemAddedToCart(pageView:cart:product:)",
        "track:" + kPrefix + "trackItemRemovedFromCart(pageView:cart:product:)",
        "track:" + kPrefix +
            "trackCompletedPurchase(pageView:cart:trackingId:couponCode:appliedCoupons:cartDiscountValueOfVelkora:"
            "hasAddedOtherIncentiveTypes:)",
        "track:" + kPrefix + "trackClearCart(pageView:cart:couponCode:)",
        "incentive:" + kPrefix + "getIncentive(with:pageType:)",
    };
    // Comparing the whole vector checks the count, the order and the exact text all at once.
    EXPECT_EQ(delegate->taken(), expected);
    // Refused on the spot: nothing was queued.
    EXPECT_EQ(queue->operationCount(), 0u);
    // Clears the delegate so that later tests in the process do not report to this recorder.
    VelkoraSDK::setDelegate(nullptr);
}

TEST_F(FacadeFrontDoor, ConfigureWithoutDelegateClearsTheOneSetBefore) {
    auto delegate = std::make_shared<Recorder>();
    // No traffic sources: still unconfigured, so calls keep reporting.
    VelkoraConfigurations config("acc", "client", std::nullopt, "visitor", false, std::nullopt, std::nullopt);
    // The delegate given here is the one that hears the next call's refusal, so exactly one line
    // is expected.
    VelkoraSDK::configure(config, delegate);
    VelkoraSDK::trackClearCart(VelkoraPageType::homePage, VelkoraCart(), std::nullopt);
    EXPECT_EQ(delegate->taken().size(), 1u);

    // A configure call that passes no delegate leaves none set. The same refused call then reaches
    // no recorder, and the list stays empty.
    VelkoraSDK::configure(config);
    VelkoraSDK::trackClearCart(VelkoraPageType::homePage, VelkoraCart(), std::nullopt);
    EXPECT_TRUE(delegate->taken().empty());
}

// Eight threads call at once, and all are joined before the count. So every report must already be
// recorded by then, exactly once, with none lost or doubled under concurrent access.
TEST_F(FacadeFrontDoor, CallsFromManyThreadsAtOnceEachGetTheirReport) {
    auto delegate = std::make_shared<Recorder>();
    VelkoraSDK::setDelegate(delegate);
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) {
        threads.emplace_back([] { VelkoraSDK::getIncentive(VelkoraCart(), VelkoraPageType::homePage); });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(delegate->taken().size(), 8u);
    // Clears the delegate so that later tests do not report to this recorder.
    VelkoraSDK::setDelegate(nullptr);
}
