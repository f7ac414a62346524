// The order of the locks held across fork() is checked as they are taken: a thread that takes
// one not ranked after every such lock it holds stops at once, with both named.
#include "platform/dispatch/ForkSafety.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>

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
        {ForkLockRank::manager, ForkLockRank::manager, R"(taking "taken" \(rank 5\) while holding "held" \(rank 5\))"},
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
        R"(taking "manager" \(rank 5\) while holding "settings" \(rank 6\))");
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

}  // namespace
