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

// Counts a delegate's callbacks and its destruction; outlives the delegate it watches.
struct Watch {
    std::atomic<bool> destroyed{false};
    std::atomic<int> calls{0};
};

class WatchedDelegate : public VelkoraDelegate {
public:
    explicit WatchedDelegate(std::shared_ptr<Watch> watch) : watch_(std::move(watch)) {}
    ~WatchedDelegate() override { watch_->destroyed = true; }
    void trackResult(std::shared_ptr<const VelkoraTrackResponse>, std::optional<NSError>) override { ++watch_->calls; }
    void getIncentiveResult(std::shared_ptr<const VelkoraIncentiveResponse>, std::optional<NSError>) override {
        ++watch_->calls;
    }

private:
    std::shared_ptr<Watch> watch_;
};

TEST_F(SlowCallbacks, ADelegateLetGoWhileItsReportWaitsIsDestroyedAtOnceAndNeverCalled) {
    auto& executor = platform::CallbackExecutor::shared();
    // More blocked callbacks than report threads, so that later reports wait in the queue.
    constexpr int kBlocked = 80;
    // Shared with the callbacks, which may outlive a failed test.
    auto startedSignal = std::make_shared<Signal>();
    auto finishedSignal = std::make_shared<Signal>();
    auto releaseSignal = std::make_shared<Signal>();
    Signal& started = *startedSignal;
    Signal& finished = *finishedSignal;
    Signal& release = *releaseSignal;
    auto first = std::make_shared<CallbackDelegate>([startedSignal, finishedSignal, releaseSignal] {
        startedSignal->add();
        releaseSignal->waitAtLeast(1, 60s);
        finishedSignal->add();
    });
    struct ReleaseOnExit {
        Signal& release;
        ~ReleaseOnExit() { release.add(); }
    } releaseOnExit{release};
    VelkoraSDK::setDelegate(first);
    for (int i = 0; i < kBlocked; ++i) VelkoraSDK::trackClearCart(VelkoraPageType::cartPage, kCart, std::nullopt);
    auto waitUntil = [](auto&& done) {
        const auto deadline = std::chrono::steady_clock::now() + 30s;
        while (!done() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(2ms);
        return done();
    };
    // Every report thread is in a callback and the rest of the reports wait.
    ASSERT_TRUE(waitUntil([&] {
        return executor.waitingCount() > 0 && started.value() + static_cast<int>(executor.waitingCount()) == kBlocked;
    })) << started.value() << " callbacks started, " << executor.waitingCount() << " waiting";
    const auto waitingBefore = executor.waitingCount();

    auto watch = std::make_shared<Watch>();
    auto second = std::make_shared<WatchedDelegate>(watch);
    VelkoraSDK::setDelegate(second);
    VelkoraSDK::getIncentive(kCart, VelkoraPageType::cartPage);
    // The incentive's report is queued behind the blocked callbacks.
    const bool queued = waitUntil([&] { return executor.waitingCount() == waitingBefore + 1; });
    EXPECT_TRUE(queued) << "the incentive report did not queue";

    second.reset();  // the app's last reference
    EXPECT_TRUE(watch->destroyed) << "the queued report kept the delegate alive";

    release.add();
    EXPECT_TRUE(finished.waitAtLeast(kBlocked, 60s));
    // Every queued item has run once the idle report threads have left.
    EXPECT_TRUE(waitUntil([&] { return executor.waitingCount() == 0 && executor.threadCount() == 0; }));
    EXPECT_TRUE(watch->destroyed);
    EXPECT_EQ(watch->calls, 0) << "a delegate the app let go of was called";
    EXPECT_EQ(first->errors, 0);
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
