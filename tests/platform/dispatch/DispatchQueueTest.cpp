#include "platform/dispatch/DispatchQueue.hpp"

#include <gtest/gtest.h>

#include <pthread.h>

#include <atomic>
#include <future>
#include <memory>
#include <vector>

using velkora::platform::DispatchQueue;

TEST(DispatchQueue, RunsItemsInOrderOnItsOwnThread) {
    auto queue = std::make_shared<DispatchQueue>("test.order");
    std::vector<int> seen;
    std::thread::id worker;
    for (int i = 0; i < 100; ++i) {
        queue->async([&, i] {
            seen.push_back(i);
            worker = std::this_thread::get_id();
            EXPECT_TRUE(queue->isCurrent());
            EXPECT_EQ(DispatchQueue::current(), queue.get());
        });
    }
    queue->sync([] {});
    ASSERT_EQ(seen.size(), 100u);
    for (int i = 0; i < 100; ++i) EXPECT_EQ(seen[i], i);
    EXPECT_NE(worker, std::this_thread::get_id());
    EXPECT_FALSE(queue->isCurrent());
}

TEST(DispatchQueue, SyncFromInsideTheQueueRunsInlineInsteadOfDeadlocking) {
    DispatchQueue queue("test.reentrant");
    int value = 0;
    queue.sync([&] { queue.sync([&] { value = 7; }); });
    EXPECT_EQ(value, 7);
}

TEST(DispatchQueue, ThrowingItemDoesNotStopTheQueue) {
    DispatchQueue queue("test.throw");
    queue.async([] { throw std::runtime_error("boom"); });
    std::atomic<bool> ran{false};
    queue.sync([&] { ran = true; });
    EXPECT_TRUE(ran);
}

TEST(DispatchQueue, DestructionDrainsQueuedWork) {
    std::atomic<int> count{0};
    {
        DispatchQueue queue("test.drain");
        for (int i = 0; i < 50; ++i) queue.async([&] { ++count; });
    }
    EXPECT_EQ(count, 50);
}

TEST(DispatchQueue, ReleasedFromItsOwnWorkItemItStillDrainsAndEnds) {
    auto queue = std::make_shared<DispatchQueue>("test.released.inside");
    std::promise<DispatchQueue*> drained;
    auto result = drained.get_future();
    std::atomic<bool> first{false};
    std::promise<void> letGo;
    auto testLetGo = letGo.get_future().share();
    // The first item holds the last reference once the test lets go; it waits for that, so the
    // queue is released on the queue itself.
    queue->async([held = queue, &first, testLetGo] {
        testLetGo.wait();
        first = true;
    });
    queue->async([&drained] { drained.set_value(DispatchQueue::current()); });
    queue.reset();
    letGo.set_value();
    ASSERT_EQ(result.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_TRUE(first);
    EXPECT_EQ(result.get(), nullptr);  // the queue object is gone: no dangling queue is handed out
}

// The poster is still inside async when the item it put in runs and lets go of the queue's
// last owner. ThreadSanitizer sees any use of the queue after that point as a race with its
// destruction, whatever the timing of the round.
TEST(DispatchQueue, AnItemMayReleaseItsQueueBeforeThePosterIsDone) {
    for (int round = 0; round < 50; ++round) {
        auto queue = std::make_shared<DispatchQueue>("test.released.early");
        DispatchQueue& poster = *queue;
        // Shared with the item, so that it outlives the item's set_value.
        auto released = std::make_shared<std::promise<void>>();
        auto done = released->get_future();
        poster.async([held = std::move(queue), released]() mutable {
            held.reset();
            released->set_value();
        });
        ASSERT_EQ(done.wait_for(std::chrono::seconds(30)), std::future_status::ready) << "round " << round;
    }
}

TEST(DispatchQueue, ItsThreadIsNamedAfterTheEndOfItsLabel) {
    DispatchQueue queue("com.example.dispatch.named");
    char name[32] = {};
    queue.sync([&] { pthread_getname_np(pthread_self(), name, sizeof name); });
    EXPECT_STREQ(name, "dispatch.named");  // the last 15 bytes, without a leading point
}
