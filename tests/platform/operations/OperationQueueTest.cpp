/*
 * Tests how OperationQueue starts, limits, holds and releases operations. ManualOperation stays
 * executing until complete is called, which lets a test freeze the queue in a known state and
 * check it. ImmediateOperation counts how often it executed. RunningCounter observes execute and
 * will-finish to track how many operations run at once. TearDown waits until the live-operation
 * count is zero, so a queue or observer that keeps an operation alive makes the test fail.
 */
#include "OperationTestSupport.hpp"

#include "platform/dispatch/DispatchQueue.hpp"

using namespace optest;

namespace {

class OperationQueueTest : public ::testing::Test {
protected:
    void TearDown() override { EXPECT_TRUE(eventually([] { return liveOperations().load() == 0; })); }
};

/// Starts `count` operations that wait to be finished, and counts how many execute at once.
struct RunningCounter {
    // running is the number executing now, peak the most seen at once, and started the total that
    // have begun.
    std::atomic<int> running{0};
    std::atomic<int> peak{0};
    std::atomic<int> started{0};

    std::shared_ptr<ManualOperation> make() {
        auto operation = std::make_shared<ManualOperation>();
        operation->onExecute = [this](ManualOperation&) {
            const int now = ++running;
            ++started;
            // Raises peak to now unless another thread has stored a higher value; a failed
            // compare-exchange reloads seen, and the loop checks again.
            int seen = peak.load();
            while (now > seen && !peak.compare_exchange_weak(seen, now)) {
            }
        };
        // Counted down as it is about to finish, before its slot is freed.
        operation->addWillFinishObserver([this](const std::shared_ptr<Operation>&, const std::optional<Error>&) { --running; });
        return operation;
    }
};

TEST_F(OperationQueueTest, TheLimitCapsHowManyRunAtOnce) {
    OperationQueue queue;
    queue.setMaxConcurrentOperationCount(3);
    RunningCounter counter;
    std::vector<std::shared_ptr<ManualOperation>> operations;
    for (int i = 0; i < 10; ++i) operations.push_back(counter.make());
    for (auto& operation : operations) queue.addOperation(operation);

    // With a limit of 3, exactly three start, and the 50ms check shows no fourth starts while they
    // are held.
    ASSERT_TRUE(eventually([&] { return counter.started.load() == 3; }));
    EXPECT_FALSE(eventually([&] { return counter.started.load() > 3; }, 50ms));
    // The count includes operations still waiting, not only the three executing.
    EXPECT_EQ(queue.operationCount(), 10u);
    // Finish them one at a time, in whatever order they started; each frees one slot.
    for (int finished = 0; finished < 10; ++finished) {
        std::shared_ptr<ManualOperation> next;
        ASSERT_TRUE(eventually([&] {
            for (auto& operation : operations) {
                // Takes any operation that has started and clears its entry so it is not picked
                // again.
                if (operation && operation->executions() > 0) {
                    next = operation;
                    operation.reset();
                    return true;
                }
            }
            return false;
        }));
        next->complete();
        // Waiting until it finishes frees its slot, so another operation starts before the next
        // search.
        next->waitUntilFinished();
    }
    // A peak of exactly 3 shows the limit was reached and never exceeded.
    EXPECT_EQ(counter.peak.load(), 3);
    EXPECT_TRUE(eventually([&] { return queue.operationCount() == 0; }));
}

TEST_F(OperationQueueTest, ExecuteRunsOnTheUnderlyingDispatchQueue) {
    OperationQueue queue;
    auto dispatch = std::make_shared<DispatchQueue>("test.queue.underlying");
    queue.setUnderlyingQueue(dispatch);
    EXPECT_EQ(queue.underlyingQueue(), dispatch);
    std::atomic<int> onQueue{0};
    std::vector<std::shared_ptr<ManualOperation>> operations;
    for (int i = 0; i < 5; ++i) {
        auto operation = std::make_shared<ManualOperation>();
        operation->onExecute = [&](ManualOperation& op) {
            // Checked from inside execute, so only runs on the dispatch queue are counted.
            if (dispatch->isCurrent()) ++onQueue;
            op.complete();
        };
        operations.push_back(operation);
        queue.addOperation(operation);
    }
    for (auto& operation : operations) operation->waitUntilFinished();
    EXPECT_EQ(onQueue.load(), 5);
}

TEST_F(OperationQueueTest, TheQueueLetsGoOfAnOperationOnceItHasFinished) {
    OperationQueue queue;
    std::weak_ptr<Operation> weak;
    {
        auto operation = std::make_shared<ManualOperation>();
        weak = operation;
        queue.addOperation(operation);
        ASSERT_TRUE(operation->waitUntilExecuting());
    }
    // The queue's own reference keeps it alive after the test's shared_ptr is gone.
    ASSERT_FALSE(weak.expired());  // held while it runs
    EXPECT_EQ(queue.operationCount(), 1u);
    std::static_pointer_cast<ManualOperation>(weak.lock())->complete();
    // Once it completes, the queue drops its reference and the weak pointer expires.
    EXPECT_TRUE(eventually([&] { return weak.expired(); }));
    EXPECT_EQ(queue.operationCount(), 0u);
}

TEST_F(OperationQueueTest, ASuspendedQueueStartsNothingUntilResumed) {
    OperationQueue queue;
    queue.setSuspended(true);
    auto operation = std::make_shared<ImmediateOperation>();
    queue.addOperation(operation);
    // Nothing executes within 50ms while the queue is suspended.
    EXPECT_FALSE(eventually([&] { return operation->executions.load() > 0; }, 50ms));
    queue.setSuspended(false);
    operation->waitUntilFinished();
    EXPECT_EQ(operation->executions.load(), 1);
}

TEST_F(OperationQueueTest, OperationsAreListedInTheOrderTheyWereAdded) {
    OperationQueue queue;
    queue.setSuspended(true);
    std::vector<std::shared_ptr<Operation>> added;
    for (int i = 0; i < 64; ++i) {
        added.push_back(std::make_shared<ImmediateOperation>());
        queue.addOperation(added.back());
    }
    // Compares the pointers, in order, with the order of the addOperation calls.
    EXPECT_EQ(queue.operations(), added);
    queue.setSuspended(false);
    for (const auto& operation : added) operation->waitUntilFinished();
    EXPECT_TRUE(eventually([&] { return queue.operations().empty(); }));
}

TEST_F(OperationQueueTest, CancelAllOperationsCancelsWaitingAndRunningOnes) {
    OperationQueue queue;
    queue.setMaxConcurrentOperationCount(1);
    auto running = std::make_shared<ManualOperation>();
    // Completes the running operation as soon as it is cancelled, so waitUntilFinished below
    // returns.
    running->addDidCancelObserver([](const std::shared_ptr<Operation>& op, const std::optional<Error>&) {
        std::static_pointer_cast<ManualOperation>(op)->complete();
    });
    auto waiting = std::make_shared<ImmediateOperation>();
    queue.addOperation(running);
    ASSERT_TRUE(running->waitUntilExecuting());
    queue.addOperation(waiting);
    queue.cancelAllOperations();
    running->waitUntilFinished();
    waiting->waitUntilFinished();
    EXPECT_TRUE(running->isCancelled());
    // The waiting operation finished without ever executing.
    EXPECT_EQ(waiting->executions.load(), 0);
}

TEST_F(OperationQueueTest, OperationsOutliveTheQueueObject) {
    auto operation = std::make_shared<ManualOperation>();
    auto queued = std::make_shared<ImmediateOperation>();
    // queued cannot start until operation has finished.
    queued->addDependency(operation);
    {
        OperationQueue queue;
        queue.setMaxConcurrentOperationCount(1);
        queue.addOperation(operation);
        queue.addOperation(queued);
        ASSERT_TRUE(operation->waitUntilExecuting());
    }
    operation->complete();
    queued->waitUntilFinished();
    // queued still executed once after the queue object was gone.
    EXPECT_EQ(queued->executions.load(), 1);
}

}  // namespace
