/*
 * Tests CallbackExecutor, which runs posted callbacks on threads it starts as needed, up to a
 * bound. Items past the bound wait for a free thread, and threads idle past a timeout end. Items
 * block on a Gate and are counted with Counter. The tests read threadCount and waitingCount, and
 * look in /proc for threads named after the executor's label. They cover blocked and nested items,
 * the bound, idle exit and restart, dropping the executor's last owner inside an item, and
 * throwing items.
 */
#include "platform/dispatch/CallbackExecutor.hpp"

#include "support/Gate.hpp"

#include <gtest/gtest.h>

#include <dirent.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>

using velkora::platform::CallbackExecutor;
using velkora::testing::Gate;
using namespace std::chrono_literals;

namespace {


// Counts items in progress and lets a test wait for a number of them.
class Counter {
public:
    // Every change wakes all waiters, since each one waits for its own target value.
    void add(int delta) {
        std::lock_guard lock(mutex_);
        value_ += delta;
        changed_.notify_all();
    }
    bool waitFor(int value) {
        std::unique_lock lock(mutex_);
        // This returns false if the value is not reached within 20 seconds, so a stuck executor
        // fails the test instead of hanging it.
        return changed_.wait_for(lock, 20s, [&] { return value_ == value; });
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

// Counts this process's threads whose name, read from /proc/self/task/<tid>/comm, equals name. It
// returns -1 when the task directory cannot be opened.
int threadsNamed(const std::string& name) {
    int count = 0;
    DIR* tasks = opendir("/proc/self/task");
    if (tasks == nullptr) return -1;
    while (dirent* entry = readdir(tasks)) {
        const std::string tid = entry->d_name;
        if (tid == "." || tid == "..") continue;
        std::ifstream comm("/proc/self/task/" + tid + "/comm");
        std::string text;
        std::getline(comm, text);
        // getline drops the newline that comm ends with, so the comparison is with the bare name.
        count += text == name;
    }
    closedir(tasks);
    return count;
}

// Polls every 5 ms for up to 20 seconds until the thread count reaches zero.
bool waitForNoThreads(const CallbackExecutor& executor) {
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (executor.threadCount() > 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
    return executor.threadCount() == 0;
}

TEST(CallbackExecutor, BlockedItemsHoldUpNothingButThemselves) {
    CallbackExecutor executor("test.cb.block", 64, 200ms);
    Gate gate;
    Counter blocked;
    std::atomic<int> released{0};
    for (int i = 0; i < 10; ++i) {
        executor.post([&] {
            blocked.add(1);
            released += gate.wait();
            blocked.add(-1);
        });
    }
    // Ten items blocked at once under a bound of 64 means each one got its own thread.
    ASSERT_TRUE(blocked.waitFor(10)) << "each blocked item needs a thread of its own";
    Counter later;
    // One more item must run while all ten are still blocked.
    executor.post([&] { later.add(1); });
    EXPECT_TRUE(later.waitFor(1));
    EXPECT_EQ(blocked.value(), 10);  // none of them had to end first
    gate.open();
    EXPECT_TRUE(blocked.waitFor(0));
    EXPECT_EQ(released, 10);
    // At most ten threads for the blocked items plus one for the later item.
    EXPECT_LE(executor.threadCount(), 11u);
}

TEST(CallbackExecutor, PastTheBoundItemsWaitForAThreadToComeFree) {
    CallbackExecutor executor("test.cb.bound", 3, 200ms);
    Gate gate;
    Counter running;
    Counter done;
    for (int i = 0; i < 5; ++i) {
        executor.post([&] {
            running.add(1);
            gate.wait();
            done.add(1);
        });
    }
    ASSERT_TRUE(running.waitFor(3));
    // A thread is counted when its post starts it: none was started for the other two, which wait.
    EXPECT_EQ(executor.waitingCount(), 2u);
    EXPECT_EQ(running.value(), 3);
    // The thread count stays at the bound while two items wait.
    EXPECT_EQ(executor.threadCount(), 3u);
    gate.open();
    EXPECT_TRUE(done.waitFor(5));
}

TEST(CallbackExecutor, AnItemMayWaitForItemsItPosts) {
    CallbackExecutor executor("test.cb.nest", 64, 200ms);
    Counter finished;
    for (int i = 0; i < 8; ++i) {
        executor.post([&] {
            Gate inner;
            executor.post([&] { inner.open(); });
            // Each outer item blocks until its nested post has run, which needs another thread. A
            // failed wait adds 100, so the exact target of 8 is then never met.
            finished.add(inner.wait() ? 1 : 100);
        });
    }
    EXPECT_TRUE(finished.waitFor(8));
}

TEST(CallbackExecutor, IdleThreadsLeaveSoAnIdleExecutorHasNone) {
    CallbackExecutor executor("test.cb.idle", 64, 100ms);
    Counter done;
    for (int i = 0; i < 20; ++i) executor.post([&] { done.add(1); });
    ASSERT_TRUE(done.waitFor(20));
    ASSERT_TRUE(waitForNoThreads(executor));
    // Gone from the process, not just from the count: nothing is left to wake up.
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (threadsNamed("test.cb.idle") > 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(5ms);
    }
    EXPECT_EQ(threadsNamed("test.cb.idle"), 0);
    // And it starts threads again when needed.
    executor.post([&] { done.add(1); });
    // The 21st item shows the executor starts a thread again after all its threads have left.
    EXPECT_TRUE(done.waitFor(21));
}

// As with queues: an item may let go of the executor's last owner while its poster is still
// inside post, both when a new thread takes it and when an idle one does.
TEST(CallbackExecutor, AnItemMayReleaseItsExecutorBeforeThePosterIsDone) {
    // The false pass has a new thread take the item. The true pass first runs a warm-up item so an
    // idle thread takes it.
    for (const bool idleThread : {false, true}) {
        for (int round = 0; round < 50; ++round) {
            // The one-second idle time keeps the warm-up thread alive and idle until the item is
            // posted.
            auto executor = std::make_shared<CallbackExecutor>("test.cb.released", 4, 1s);
            if (idleThread) {
                Counter warm;
                executor->post([&] { warm.add(1); });
                ASSERT_TRUE(warm.waitFor(1));
            }
            // A reference is taken before the shared_ptr is moved into the item, since executor is
            // empty after the move.
            CallbackExecutor& poster = *executor;
            Counter released;
            // The item holds the only owner, so its reset may destroy the executor while post is
            // still returning on this thread.
            poster.post([held = std::move(executor), &released]() mutable {
                held.reset();
                released.add(1);
            });
            ASSERT_TRUE(released.waitFor(1)) << (idleThread ? "idle thread" : "new thread") << ", round " << round;
        }
    }
}

TEST(CallbackExecutor, AThrowingItemStopsNothing) {
    // With a bound of one thread, the second item runs only if the throw left the executor able to
    // run more items.
    CallbackExecutor executor("test.cb.throw", 1, 200ms);
    Counter done;
    executor.post([] { throw std::runtime_error("app code"); });
    executor.post([&] { done.add(1); });
    EXPECT_TRUE(done.waitFor(1));
}

}  // namespace
