/*
 * Tests StartRetries, which keeps a node whose start is owed together with an owner. It calls the
 * node's retryStarts until that returns true, then lets the owner go. FailingStart fails a set
 * number of tries before succeeding. Tries counts the calls under a mutex so the test can wait for
 * them, and a weak pointer shows when the owner is released.
 */
#include "platform/dispatch/StartRetries.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

using velkora::platform::StartRetries;
using namespace std::chrono_literals;

namespace {

// Shared by the test and the node through a shared_ptr, so the count outlives the node once its
// owner is released.
struct Tries {
    std::mutex mutex;
    std::condition_variable changed;
    int count = 0;

    bool waitFor(int tries) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, 20s, [&] { return count >= tries; });
    }
    int now() {
        std::lock_guard lock(mutex);
        return count;
    }
};

// A start that fails a given number of times, then succeeds.
class FailingStart : public StartRetries::Node {
public:
    FailingStart(int failures, std::shared_ptr<Tries> tries) : failures_(failures), tries_(std::move(tries)) {}

    // Counts each try and wakes the waiters. A try succeeds once the count passes failures: with 6
    // failures, tries 1 to 6 return false and try 7 returns true.
    bool retryStarts() noexcept override {
        std::lock_guard lock(tries_->mutex);
        ++tries_->count;
        tries_->changed.notify_all();
        return tries_->count > failures_;
    }

private:
    const int failures_;
    const std::shared_ptr<Tries> tries_;
};

// Polls every 2 ms for up to 20 seconds until the owner is destroyed.
bool expires(const std::weak_ptr<FailingStart>& owner) {
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (!owner.expired() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(2ms);
    return owner.expired();
}

TEST(StartRetries, AnOwedStartIsTriedUntilItSucceedsThenItsOwnerIsLetGo) {
    for (const int failures : {0, 1, 6}) {
        SCOPED_TRACE(failures);
        auto tries = std::make_shared<Tries>();
        auto start = std::make_shared<FailingStart>(failures, tries);
        const std::weak_ptr<FailingStart> owner = start;
        // owe takes the node by reference plus a shared_ptr owner, and that owner keeps the node
        // alive after the test's own pointer is reset.
        StartRetries::owe(*start, start);
        start.reset();  // kept by the retries while owed
        EXPECT_TRUE(tries->waitFor(failures + 1));
        EXPECT_TRUE(expires(owner)) << "the owner is still kept once its start was made";
        // Exactly failures + 1 tries are made: none after the success.
        EXPECT_EQ(tries->now(), failures + 1);
    }
    // running() is still true after every owed start has been made.
    EXPECT_TRUE(StartRetries::running());
}

TEST(StartRetries, AStartOwedAgainIsTriedAgainAndOnlyThen) {
    auto tries = std::make_shared<Tries>();
    auto start = std::make_shared<FailingStart>(0, tries);
    const std::weak_ptr<FailingStart> owner = start;
    for (int round = 1; round <= 3; ++round) {
        // Each round owes the start again after the previous try succeeded, so each owe leads to
        // exactly one more try.
        StartRetries::owe(*start, start);
        ASSERT_TRUE(tries->waitFor(round)) << "round " << round;
    }
    start.reset();
    // Its owner is let go of once it is tried with no start owed again, and never tried after.
    EXPECT_TRUE(expires(owner));
    EXPECT_EQ(tries->now(), 3);
}

}  // namespace
