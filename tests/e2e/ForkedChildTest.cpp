// A process that forks once the library has run: in the child every reporting call ends at once
// with the forked-child error on the calling thread, whatever the parent's threads held at the
// moment of fork(); the parent goes on with its own work.
#include "E2ESupport.hpp"
#include "support/ChildProcess.hpp"

#include <velkora/velkora.h>

#include <unistd.h>

#include <atomic>
#include <cstring>

using namespace e2e;
using namespace velkora;

namespace {

const VelkoraCart kCart("cart-fork", {product("a", 10.0, 10.0, 1)}, 10.0, 10.0, 1);

// Takes no lock, so a forked child may call it whatever the parent's threads were doing.
class Watch : public VelkoraDelegate {
public:
    void trackResult(std::shared_ptr<const VelkoraTrackResponse> with, std::optional<NSError> and_) override {
        note(with != nullptr, and_);
    }
    void getIncentiveResult(std::shared_ptr<const VelkoraIncentiveResponse> with, std::optional<NSError> and_) override {
        if (with) ++incentives;
        note(with != nullptr, and_);
    }

    std::atomic<int> incentives{0};
    std::atomic<int> forkErrors{0};
    std::atomic<int> otherErrors{0};
    std::atomic<int> offThread{0};
    /// The thread the forked-child errors must arrive on.
    std::thread::id caller;

private:
    void note(bool success, const std::optional<NSError>& error) {
        if (success) return;
        const bool forked = error && error->domain() == VelkoraForkedChildErrorDomain &&
                            error->code() == VelkoraForkedChildErrorCode && !error->localizedDescription().empty();
        ++(forked ? forkErrors : otherErrors);
        if (forked && std::this_thread::get_id() != caller) ++offThread;
    }
};

// The C interface's delegate in the child: counts forked-child errors.
std::atomic<int> cForkErrors{0};
void cTrack(void*, const velkora_track_response*, const velkora_error* error) {
    if (error && std::strcmp(velkora_error_domain(error), VELKORA_FORKED_CHILD_ERROR_DOMAIN) == 0 &&
        velkora_error_code(error) == VELKORA_ERROR_FORKED_CHILD) {
        ++cForkErrors;
    }
}
void cIncentive(void* context, const velkora_incentive_response*, const velkora_error* error) {
    cTrack(context, nullptr, error);
}

// Runs in the forked child: an empty text when every call ended as the README says.
std::string childChecks(Watch& inherited) {
    const auto here = std::this_thread::get_id();
    inherited.caller = here;
    inherited.forkErrors = 0;
    inherited.otherErrors = 0;
    inherited.offThread = 0;
    // Each reporting call has reported before it returns: nothing is left to wait for.
    VelkoraSDK::getIncentive(kCart, VelkoraPageType::cartPage);
    if (inherited.forkErrors != 1) return "getIncentive did not report the forked-child error at once";
    VelkoraSDK::trackPageView(VelkoraPageType::homePage, kCart, std::nullopt, std::nullopt, std::nullopt, false);
    VelkoraSDK::trackCompletedPurchase(VelkoraPageType::confirmationPage, kCart, "order-1", std::nullopt,
                                       std::nullopt, 0, false);
    if (inherited.forkErrors != 3) return "a track call did not report the forked-child error at once";

    // Setters and settings neither hang nor change where the errors go.
    VelkoraSDK::setClientId("client-2", false);
    VelkoraSDK::setTrafficSources({"web"});
    VelkoraSettings::set(VelkoraSettings::current());
    velkora_settings_set_tolvermark("127.0.0.1:9");

    // A delegate given in the child receives the errors from then on.
    auto mine = std::make_shared<Watch>();
    mine->caller = here;
    VelkoraSDK::configure(configuredConfiguration(), mine);
    VelkoraSDK::trackClearCart(VelkoraPageType::cartPage, kCart, std::nullopt);
    if (mine->forkErrors != 1 || inherited.forkErrors != 3) return "the child's own delegate was not used";

    // The C interface, with a C delegate set in the child.
    velkora_delegate callbacks{nullptr, cTrack, cIncentive};
    velkora_set_delegate(&callbacks);
    velkora_get_incentive(nullptr, VELKORA_PAGE_TYPE_CART_PAGE);
    velkora_track_clear_cart(VELKORA_PAGE_TYPE_CART_PAGE, nullptr, nullptr);
    if (cForkErrors != 2) return "a C call did not report the forked-child error at once";
    velkora_set_delegate(nullptr);

    if (inherited.otherErrors + mine->otherErrors > 0) return "another error was reported";
    if (inherited.offThread + mine->offThread > 0) return "an error arrived on another thread";
    return "";
}

// Forks, runs the checks in the child, and waits a bounded time for it. Empty when it passed.
std::string forkAndCheck(Watch& inherited) {
    const auto outcome = velkora::testing::runForkedWithin(
        [&](int pipe) {
            const std::string failure = childChecks(inherited);
            if (!failure.empty()) (void)!::write(pipe, failure.data(), failure.size());
            return failure.empty() ? 0 : 3;
        },
        20s);
    if (outcome.succeeded()) return "";
    return outcome.said.empty() || outcome.hung ? "the child: " + outcome.describe() : outcome.said;
}

bool waitUntil(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (!done() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
    return done();
}

TEST(ForkedChild, ReportsTheForkedChildErrorAtOnceWhileTheParentGoesOn) {
    auto& environment = Environment::shared();
    auto watch = std::make_shared<Watch>();
    environment.configure(configuredConfiguration(), watch, 0);
    // The library has run: its threads exist in this process.
    VelkoraSDK::getIncentive(kCart, VelkoraPageType::cartPage);
    ASSERT_TRUE(waitUntil([&] { return watch->incentives == 1; }));

    // The parent has work in flight when it forks, and threads that keep taking the library's
    // locks, so that some fork finds one of them held.
    environment.services().reply(kIncentivePath, StubReply::json(200, incentiveReply(std::nullopt)).after(1500ms));
    VelkoraSDK::getIncentive(kCart, VelkoraPageType::cartPage);
    std::atomic<bool> busy{true};
    std::vector<std::thread> busyThreads;
    busyThreads.emplace_back([&] {
        while (busy) VelkoraSDK::setDelegate(watch);
    });
    busyThreads.emplace_back([&] {
        while (busy) velkora_settings_set_tolvermark(environment.services().hostPort().c_str());
    });
    constexpr int kForks = 12;
    std::vector<std::string> failures;
    for (int i = 0; i < kForks; ++i) {
        if (auto failure = forkAndCheck(*watch); !failure.empty()) failures.push_back(failure);
    }
    busy = false;
    for (auto& thread : busyThreads) thread.join();
    EXPECT_TRUE(failures.empty()) << failures.size() << " of " << kForks << " children failed, the first: "
                                  << (failures.empty() ? "" : failures.front());

    // The parent's own work is untouched: its queued call is reported, and the next one works.
    EXPECT_TRUE(waitUntil([&] { return watch->incentives == 2; })) << "the parent's call in flight was lost";
    environment.services().reply(kIncentivePath, StubReply::json(200, incentiveReply(std::nullopt)));
    VelkoraSDK::getIncentive(kCart, VelkoraPageType::cartPage);
    EXPECT_TRUE(waitUntil([&] { return watch->incentives == 3; })) << "the parent's next call was not reported";
    EXPECT_EQ(watch->forkErrors, 0);
    EXPECT_EQ(watch->otherErrors, 0);
}

}  // namespace
