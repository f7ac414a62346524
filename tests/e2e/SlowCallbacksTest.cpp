// App callbacks that take long, call the facade, replace the delegate or wait for another call's
// report: no other report and no exchange waits for them.
#include "E2ESupport.hpp"

#include "platform/dispatch/CallbackExecutor.hpp"

#include <dirent.h>

#include <atomic>
#include <fstream>
#include <functional>

using namespace e2e;
using namespace velkora;

namespace {

const VelkoraCart kCart("cart-slow", {product("a", 1.0, 1.0, 1)}, 1.0, 1.0, 1);

// Waits are bounded: a stall fails the test instead of hanging it.
class Signal {
public:
    void add(int delta = 1) {
        std::lock_guard lock(mutex_);
        value_ += delta;
        changed_.notify_all();
    }
    bool waitAtLeast(int value, std::chrono::milliseconds timeout = 20s) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, timeout, [&] { return value_ >= value; });
    }
    int value() {
        std::lock_guard lock(mutex_);
        return value_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    int value_ = 0;
};

// Runs `onTrack` for each track report and counts incentive reports.
class CallbackDelegate : public VelkoraDelegate {
public:
    explicit CallbackDelegate(std::function<void()> onTrack) : onTrack_(std::move(onTrack)) {}
    void trackResult(std::shared_ptr<const VelkoraTrackResponse>, std::optional<NSError> error) override {
        if (error) ++errors;
        onTrack_();
    }
    void getIncentiveResult(std::shared_ptr<const VelkoraIncentiveResponse> with, std::optional<NSError>) override {
        if (with) incentives.add();
    }

    Signal incentives;
    std::atomic<int> errors{0};

private:
    std::function<void()> onTrack_;
};

class SlowCallbacks : public ::testing::Test {
protected:
    void SetUp() override {
        static const bool configured = [] {
            Environment::shared().configure(configuredConfiguration(), nullptr, 0);
            return true;
        }();
        (void)configured;
    }
    void TearDown() override {
        Environment::drain();
        VelkoraSDK::setDelegate(nullptr);
    }
};

TEST_F(SlowCallbacks, SixBlockedCallbacksDelayNeitherAnIncentiveCallNorItsReport) {
    constexpr int kBlocked = 6;
    Signal blocked;
    Signal release;
    std::atomic<int> releasedInTime{0};
    auto delegate = std::make_shared<CallbackDelegate>([&] {
        blocked.add();
        releasedInTime += release.waitAtLeast(1);  // an app callback that takes its time
        blocked.add(-1);
    });
    VelkoraSDK::setDelegate(delegate);
    for (int i = 0; i < kBlocked; ++i) VelkoraSDK::trackClearCart(VelkoraPageType::cartPage, kCart, std::nullopt);
    ASSERT_TRUE(blocked.waitAtLeast(kBlocked)) << "only " << blocked.value() << " callbacks started";

    const auto start = std::chrono::steady_clock::now();
    VelkoraSDK::getIncentive(kCart, VelkoraPageType::cartPage);
    const bool reported = delegate->incentives.waitAtLeast(1);
    const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    EXPECT_TRUE(reported) << "the incentive call was not reported while the track callbacks ran";
    EXPECT_EQ(blocked.value(), kBlocked) << "the incentive report had to wait for a track callback to end";
    std::printf("incentive reported after %lld ms while %d callbacks were blocked\n",
                static_cast<long long>(waited.count()), blocked.value());

    release.add();
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (blocked.value() > 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
    EXPECT_EQ(blocked.value(), 0);
    EXPECT_EQ(releasedInTime, kBlocked);
    EXPECT_EQ(delegate->errors, 0);
}

TEST_F(SlowCallbacks, CallbacksMayCallTheFacadeAndWaitForThoseCallsReports) {
    constexpr int kCallbacks = 6;
    std::shared_ptr<CallbackDelegate> delegate;
    Signal finished;
    std::atomic<int> sawAll{0};
    delegate = std::make_shared<CallbackDelegate>([&] {
        // Each callback asks for an incentive and waits until every callback's answer is in:
        // all six wait at once, and their nested calls still go out and are reported.
        VelkoraSDK::getIncentive(kCart, VelkoraPageType::cartPage);
        sawAll += delegate->incentives.waitAtLeast(kCallbacks);
        finished.add();
    });
    VelkoraSDK::setDelegate(delegate);
    for (int i = 0; i < kCallbacks; ++i) {
        VelkoraSDK::trackCopyCoupon(VelkoraPageType::cartPage, kCart, std::string("C") + std::to_string(i));
    }
    ASSERT_TRUE(finished.waitAtLeast(kCallbacks));
    EXPECT_EQ(sawAll, kCallbacks);
    EXPECT_EQ(delegate->incentives.value(), kCallbacks);
    EXPECT_EQ(delegate->errors, 0);
}

TEST_F(SlowCallbacks, ACallbackMayReplaceTheDelegate) {
    auto successor = std::make_shared<Recorder>();
    Signal replaced;
    auto first = std::make_shared<CallbackDelegate>([&] {
        VelkoraSDK::setDelegate(successor);
        replaced.add();
    });
    VelkoraSDK::setDelegate(first);
    VelkoraSDK::trackClearCart(VelkoraPageType::cartPage, kCart, std::nullopt);
    ASSERT_TRUE(replaced.waitAtLeast(1));
    // The next call's report goes to the delegate set from inside the callback.
    VelkoraSDK::getIncentive(kCart, VelkoraPageType::cartPage);
    const auto report = successor->next();
    EXPECT_TRUE(report.incentive);
    EXPECT_EQ(first->incentives.value(), 0);
}

TEST_F(SlowCallbacks, OnceTheCallbacksAreDoneTheReportThreadsLeave) {
    Signal reported;
    auto delegate = std::make_shared<CallbackDelegate>([&] {
        std::this_thread::sleep_for(20ms);
        reported.add();
    });
    VelkoraSDK::setDelegate(delegate);
    for (int i = 0; i < 4; ++i) VelkoraSDK::trackClearCart(VelkoraPageType::cartPage, kCart, std::nullopt);
    ASSERT_TRUE(reported.waitAtLeast(4));
    Environment::drain();

    // Idle threads end after a while: an idle library has no report thread left to wake.
    auto reportThreads = [] {
        int count = 0;
        if (DIR* tasks = opendir("/proc/self/task")) {
            while (dirent* entry = readdir(tasks)) {
                std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
                std::string name;
                std::getline(comm, name);
                count += name == "velkora.report";
            }
            closedir(tasks);
        }
        return count;
    };
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while ((platform::CallbackExecutor::shared().threadCount() > 0 || reportThreads() > 0) &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(20ms);
    }
    EXPECT_EQ(platform::CallbackExecutor::shared().threadCount(), 0u);
    EXPECT_EQ(reportThreads(), 0);
}

}  // namespace
