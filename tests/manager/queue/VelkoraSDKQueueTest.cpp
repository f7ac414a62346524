/*
 * Checks the process-wide queue returned by sdkQueue(). Eight threads make its first read at once
 * and must all get one instance. That instance is the concrete queue type, has one dispatch queue
 * as its underlying queue with a fixed label, and allows twenty concurrent operations. Fifty
 * manually completed operations must each start on that dispatch queue, with no two in their start
 * step at once and never more than twenty running. Both tests use the same shared instance.
 */
#include "manager/VelkoraSDKQueue.hpp"
#include "platform/dispatch/DispatchQueue.hpp"
#include "platform/operations/OperationTestSupport.hpp"

using namespace optest;
using velkora::VelkoraSDKQueue;

namespace {

TEST(VelkoraSDKQueue, IsOneInstanceMadeOnceEvenWhenFirstReadFromManyThreads) {
    std::vector<const OperationQueue*> seen(8);
    std::vector<std::thread> readers;
    for (std::size_t i = 0; i < seen.size(); ++i) {
        // Each thread writes only its own slot, and join() makes those writes visible to the
        // checks that follow. If lazy creation were not synchronised, a racing thread could see a
        // different pointer.
        readers.emplace_back([&, i] { seen[i] = VelkoraSDKQueue::sdkQueue().get(); });
    }
    for (auto& reader : readers) reader.join();
    for (const auto* queue : seen) EXPECT_EQ(queue, VelkoraSDKQueue::sdkQueue().get());

    // The dynamic_cast shows the shared instance is the concrete queue type, so its own
    // dispatch-queue accessor can be compared with the generic underlyingQueue().
    const auto* shared = dynamic_cast<const VelkoraSDKQueue*>(VelkoraSDKQueue::sdkQueue().get());
    ASSERT_NE(shared, nullptr);
    auto underlying = VelkoraSDKQueue::sdkQueue()->underlyingQueue();
    ASSERT_NE(underlying, nullptr);
    EXPECT_EQ(underlying, VelkoraSDKQueue::sdkQueue()->underlyingQueue());
    EXPECT_EQ(underlying, shared->velkoraDispatchQueue());
    EXPECT_EQ(underlying->label(), "com.quendix.Velkora.OperationQueue");
    EXPECT_EQ(VelkoraSDKQueue::sdkQueue()->maxConcurrentOperationCount(), 20);
}

TEST(VelkoraSDKQueue, StartsOperationsOnItsSerialQueueAndRunsAtMostTwentyAtOnce) {
    const auto& queue = VelkoraSDKQueue::sdkQueue();
    const auto dispatch = queue->underlyingQueue();
    std::atomic<int> executing{0};
    std::atomic<int> started{0};
    std::atomic<int> peak{0};
    std::atomic<int> offTheQueue{0};
    std::atomic<int> insideExecute{0};
    std::atomic<bool> executeOverlapped{false};
    std::vector<std::shared_ptr<ManualOperation>> operations;
    for (int i = 0; i < 50; ++i) {
        auto operation = std::make_shared<ManualOperation>();
        operation->onExecute = [&](ManualOperation&) {
            if (++insideExecute > 1) executeOverlapped = true;  // the serial queue starts one at a time
            if (!dispatch->isCurrent()) ++offTheQueue;
            const int now = ++executing;
            // This is a lock-free maximum. On failure, compare_exchange_weak reloads seen, so the
            // loop retries until peak holds at least now. For example, seen 19 and now 20 stores
            // 20. A spurious failure just loops again.
            int seen = peak.load();
            while (now > seen && !peak.compare_exchange_weak(seen, now)) {
            }
            ++started;
            --insideExecute;
        };
        // The count falls as each operation is about to finish, so peak measures operations that
        // have started and are not yet finishing.
        operation->addWillFinishObserver([&](const std::shared_ptr<Operation>&, const std::optional<Error>&) { --executing; });
        operations.push_back(operation);
    }
    for (auto& operation : operations) queue->addOperation(operation);

    // Fifty are queued but only twenty may start. The 50ms window then checks that no more start
    // while all twenty are still unfinished.
    ASSERT_TRUE(eventually([&] { return started.load() == 20; }));
    EXPECT_FALSE(eventually([&] { return started.load() > 20; }, 50ms));
    // Each finish lets exactly one more start, until all have run.
    for (int finished = 0; finished < 50; ++finished) {
        std::shared_ptr<ManualOperation> running;
        ASSERT_TRUE(eventually([&] {
            for (auto& operation : operations) {
                if (operation && operation->executions() > 0) {
                    // std::exchange clears the chosen slot, so an operation already completed is
                    // never picked again. Completing one and waiting for it frees a place for one
                    // still waiting.
                    running = std::exchange(operation, nullptr);
                    return true;
                }
            }
            return false;
        }));
        running->complete();
        running->waitUntilFinished();
    }
    EXPECT_EQ(peak.load(), 20);
    EXPECT_EQ(offTheQueue.load(), 0);
    EXPECT_FALSE(executeOverlapped.load());
    // Both must reach zero: the queue's operation count and the support counter liveOperations().
    EXPECT_TRUE(eventually([&] { return queue->operationCount() == 0 && liveOperations().load() == 0; }));
}

}  // namespace
