// The order of the locks held across fork() is checked as they are taken: a thread that waits
// for one not ranked after every such lock it holds stops at once, with both named. A try_lock,
// which cannot wait, is noted but never stopped.
#include "platform/dispatch/ForkSafety.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace {

using velkora::platform::ForkLockedMutex;
using velkora::platform::ForkLockRank;

class ForkLockOrder : public ::testing::Test {
protected:
    void SetUp() override {
        if (!velkora::platform::lockOrderChecked()) GTEST_SKIP() << "this build does not check the lock order";
        GTEST_FLAG_SET(death_test_style, "threadsafe");
    }
};

TEST_F(ForkLockOrder, TakingALockNotRankedAfterOneHeldStopsNamingBoth) {
    struct Case {
        ForkLockRank held;
        ForkLockRank taken;
        const char* expected;
    };
    const Case cases[] = {
        {ForkLockRank::delegateSlot, ForkLockRank::sharedManagerCreation,
         R"(taking "taken" \(rank 1\) while holding "held" \(rank 3\))"},
        {ForkLockRank::manager, ForkLockRank::manager, R"(taking "taken" \(rank 4\) while holding "held" \(rank 4\))"},
    };
    for (const auto& c : cases) {
        EXPECT_DEATH(
            {
                ForkLockedMutex held(c.held, "held");
                ForkLockedMutex taken(c.taken, "taken");
                std::lock_guard first(held);
                std::lock_guard second(taken);
            },
            c.expected);
    }
}

TEST_F(ForkLockOrder, AnInversionIsCaughtEvenWhenTheOtherLockWasTakenOnlyByTryLock) {
    EXPECT_DEATH(
        {
            ForkLockedMutex settings(ForkLockRank::settings, "settings");
            ForkLockedMutex manager(ForkLockRank::manager, "manager");
            std::unique_lock first(settings, std::try_to_lock);
            std::lock_guard second(manager);
        },
        R"(taking "manager" \(rank 4\) while holding "settings" \(rank 5\))");
}

TEST_F(ForkLockOrder, RisingRanksReleasesInAnyOrderAndWaitsPass) {
    EXPECT_EXIT(
        {
            ForkLockedMutex slot(ForkLockRank::delegateSlot, "slot");
            ForkLockedMutex manager(ForkLockRank::manager, "manager");
            ForkLockedMutex settings(ForkLockRank::settings, "settings");
            {
                std::unique_lock first(slot);
                std::unique_lock second(manager);
                first.unlock();  // released out of order: only the manager is held now
                std::lock_guard third(settings);
            }
            // A wait releases the lock and takes it again; nothing of it stays noted after.
            std::condition_variable_any changed;
            {
                std::unique_lock held(manager);
                changed.wait_for(held, std::chrono::milliseconds(1), [] { return false; });
            }
            std::lock_guard again(slot);
            std::lock_guard after(manager);
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

// std::scoped_lock (std::lock) takes the first lock, then tries the others; when one is busy it
// lets go and starts again from the busy one, so it may hold a later rank and try an earlier one.
TEST_F(ForkLockOrder, ScopedLockTakesTwoRankedLocksInEitherOrderWhileOthersContend) {
    EXPECT_EXIT(
        {
            ForkLockedMutex manager(ForkLockRank::manager, "manager");
            ForkLockedMutex settings(ForkLockRank::settings, "settings");
            {
                // Settings first, then a try of the manager: out of order, and it cannot wait.
                std::scoped_lock both(settings, manager);
            }
            std::atomic<int> taken{0};
            std::vector<std::thread> threads;
            for (int t = 0; t < 4; ++t) {
                threads.emplace_back([&, t] {
                    for (int i = 0; i < 2000; ++i) {
                        if (t % 2 == 0) {
                            std::scoped_lock both(manager, settings);
                        } else {
                            std::scoped_lock both(settings, manager);
                        }
                        ++taken;
                    }
                });
            }
            for (auto& thread : threads) thread.join();
            // Nothing stays noted: waiting in rank order afterwards passes.
            std::lock_guard first(manager);
            std::lock_guard second(settings);
            std::exit(taken == 8000 ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

// A thread may hold one lock of every rank at once, taken in rank order.
TEST_F(ForkLockOrder, OneLockOfEveryRankCanBeHeldAtOnce) {
    EXPECT_EXIT(
        {
            std::vector<std::unique_ptr<ForkLockedMutex>> locks;
            for (int rank = 0; rank < static_cast<int>(ForkLockRank::count); ++rank) {
                locks.push_back(std::make_unique<ForkLockedMutex>(static_cast<ForkLockRank>(rank), "one"));
            }
            for (auto& lock : locks) lock->lock();
            for (auto& lock : locks) lock->unlock();
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
