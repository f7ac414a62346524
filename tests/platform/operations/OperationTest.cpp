/*
 * Exercises the operation lifecycle as seen through an OperationQueue: finishing once, which error
 * wins, cancellation rules, dependencies, observer timing, release of memory and failures raised
 * outside execute. Each test builds ManualOperation or ImmediateOperation instances from the
 * support header, queues them, and waits on their signals or on waitUntilFinished, so every wait
 * is bounded by the hang guard. Each test gets a fresh fixture queue. TearDown polls the
 * live-operation counter, so an operation still held after a test fails that test.
 */
#include "OperationTestSupport.hpp"

#include "platform/dispatch/DispatchQueue.hpp"

using namespace optest;

namespace {

// Gives each test a fresh queue, since gtest builds a new fixture per test; tests that need a
// concurrency limit or an underlying dispatch queue make their own local queue.
class OperationTest : public ::testing::Test {
protected:
    void TearDown() override {
        // Every operation of the test has been released: nothing keeps one alive after it finished.
        EXPECT_TRUE(eventually([] { return liveOperations().load() == 0; })) << liveOperations().load() << " still alive";
    }
    OperationQueue queue;
};

// A second complete is dropped. Both observers and the operation keep error 1 from the first, and
// execute ran once.
TEST_F(OperationTest, FinishesExactlyOnceAndObserversGetTheFinalError) {
    auto operation = std::make_shared<ManualOperation>();
    FinishRecorder first, second;
    operation->addDidFinishObserver(first.observer());
    operation->addDidFinishObserver(second.observer());
    queue.addOperation(operation);
    // Returns once execute has counted itself, so the state read below is taken while the manual
    // operation is running and not yet finished.
    ASSERT_TRUE(operation->waitUntilExecuting());
    EXPECT_EQ(operation->state(), Operation::State::executing);

    operation->complete(TestError(1));
    operation->complete(TestError(2));  // ignored: an operation finishes once
    operation->waitUntilFinished();

    EXPECT_TRUE(operation->isFinished());
    EXPECT_EQ(operation->executions(), 1);
    EXPECT_EQ(testErrorNumber(operation->error()), 1);
    // Asserted, not expected, because errors[0] below would index an empty vector if no call had
    // arrived.
    ASSERT_EQ(first.count(), 1u);
    ASSERT_EQ(second.count(), 1u);
    EXPECT_EQ(testErrorNumber(first.errors[0]), 1);
    EXPECT_EQ(testErrorNumber(second.errors[0]), 1);

    // An observer added after the finish is still called, once, with the final error.
    FinishRecorder late;
    operation->addDidFinishObserver(late.observer());
    // Waits instead of reading count(), so the test holds whether the late observer is called
    // inside addDidFinishObserver or later on another thread.
    ASSERT_TRUE(late.waitForCount(1));
    EXPECT_EQ(testErrorNumber(late.errors[0]), 1);
}

TEST_F(OperationTest, AnErrorWrittenBeforeFinishingTakesPrecedence) {
    struct Case {
        const char* name;
        std::function<void(ManualOperation&)> before;
        std::optional<Error> finishWith;
        int expected;  // TestError number, -1 for none
    };
    // Worked cases: "written before" writes 1 and finishes with 2, giving 1. "Written then
    // cleared" resets to none, so the finish error 2 applies. A cancel with error 3 beats both a
    // later write and the finish. A plain cancel fixes nothing, so a later write of 1 still wins
    // over the finish error 2.
    const std::vector<Case> cases = {
        {"nothing written", [](ManualOperation&) {}, TestError(2), 2},
        {"no error at all", [](ManualOperation&) {}, std::nullopt, -1},
        {"written before", [](ManualOperation& op) { op.write(TestError(1)); }, TestError(2), 1},
        {"written, then plain finish", [](ManualOperation& op) { op.write(TestError(1)); }, std::nullopt, 1},
        {"written then cleared", [](ManualOperation& op) { op.write(TestError(1)); op.write(std::nullopt); }, TestError(2), 2},
        {"cancelled with an error while running", [](ManualOperation& op) { op.cancel(TestError(3)); }, TestError(2), 3},
        {"cancelled plainly while running", [](ManualOperation& op) { op.cancel(); }, TestError(2), 2},
        {"cancelled with an error, then written", [](ManualOperation& op) { op.cancel(TestError(3)); op.write(TestError(1)); },
         TestError(2), 3},
        {"cancelled plainly, then written", [](ManualOperation& op) { op.cancel(); op.write(TestError(1)); }, TestError(2), 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto operation = std::make_shared<ManualOperation>();
        FinishRecorder finished;
        operation->addDidFinishObserver(finished.observer());
        queue.addOperation(operation);
        ASSERT_TRUE(operation->waitUntilExecuting());
        // Runs only after execute has started, so every write and cancellation lands on a running
        // operation and not on a pending one.
        c.before(*operation);
        operation->complete(c.finishWith);
        ASSERT_TRUE(finished.waitForCount(1));
        // Both the observer's argument and error() are checked, so the reported error and the
        // stored error must agree.
        EXPECT_EQ(testErrorNumber(finished.errors[0]), c.expected);
        EXPECT_EQ(testErrorNumber(operation->error()), c.expected);
    }
}

TEST_F(OperationTest, OnlyTheFirstCancellationCountsAndItsErrorSticks) {
    struct Case {
        const char* name;
        std::vector<std::optional<Error>> cancellations;
        int expected;
    };
    // "First plain" expects no error (-1): a plain first cancellation fixes the error as none, and
    // the later cancellation with TestError(2) does not fill it in.
    const std::vector<Case> cases = {
        {"first with an error", {TestError(1), TestError(2), std::nullopt}, 1},
        {"first plain", {std::nullopt, TestError(2)}, -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto operation = std::make_shared<ManualOperation>();
        std::mutex mutex;
        std::vector<std::optional<Error>> cancelled;
        Signal signal;
        // The observer captures locals by reference and may run on another thread. The vector is
        // therefore guarded by the mutex, and the loop body waits for the finish before these
        // locals go out of scope.
        operation->addDidCancelObserver([&](const std::shared_ptr<Operation>& op, const std::optional<Error>& error) {
            EXPECT_EQ(op.get(), operation.get());
            { std::lock_guard lock(mutex); cancelled.push_back(error); }
            signal.notify();
        });
        queue.addOperation(operation);
        ASSERT_TRUE(operation->waitUntilExecuting());
        // Two or three cancellations in a row from the test thread. Only the first may change the
        // state or reach observers.
        for (const auto& error : c.cancellations) operation->cancel(error);
        EXPECT_TRUE(operation->isCancelled());
        EXPECT_EQ(testErrorNumber(operation->error()), c.expected);
        // The observer may be delivered asynchronously, so the test waits for it before adding the
        // late observer.
        ASSERT_TRUE(signal.waitUntil([&] { std::lock_guard lock(mutex); return !cancelled.empty(); }));
        FinishRecorder late;  // an observer added after the cancellation still hears of it
        operation->addDidCancelObserver(late.observer());
        ASSERT_TRUE(late.waitForCount(1));
        EXPECT_EQ(testErrorNumber(late.errors[0]), c.expected);
        // The running manual operation is completed and awaited explicitly. This way no observer
        // still uses the locals and TearDown can see the count return to zero.
        operation->complete();
        operation->waitUntilFinished();
        std::lock_guard lock(mutex);
        // Exactly one observer call, although two or three cancellations were made.
        ASSERT_EQ(cancelled.size(), 1u);
        EXPECT_EQ(testErrorNumber(cancelled[0]), c.expected);
        EXPECT_EQ(testErrorNumber(operation->error()), c.expected);
    }
}

TEST_F(OperationTest, CancellingAFinishedOperationChangesNothing) {
    // Finishes at once with error 1. The later cancel then marks nothing as cancelled and does not
    // replace that error.
    auto operation = std::make_shared<ImmediateOperation>(TestError(1));
    queue.addOperation(operation);
    operation->waitUntilFinished();
    operation->cancel(TestError(2));
    EXPECT_FALSE(operation->isCancelled());
    EXPECT_EQ(testErrorNumber(operation->error()), 1);
}

TEST_F(OperationTest, AnOperationCancelledBeforeItStartsFinishesWithoutExecuting) {
    // Before it is queued.
    {
        auto operation = std::make_shared<ImmediateOperation>();
        // Cancelled before it is queued. Queueing it must still finish it, without executing, and
        // keep error 1 from the cancellation.
        operation->cancel(TestError(1));
        queue.addOperation(operation);
        operation->waitUntilFinished();
        EXPECT_EQ(operation->executions.load(), 0);
        EXPECT_EQ(testErrorNumber(operation->error()), 1);
    }
    // While it waits for a dependency that never finishes during the test: it does not wait.
    {
        auto blocker = std::make_shared<ManualOperation>();
        auto operation = std::make_shared<ImmediateOperation>();
        operation->addDependency(blocker);
        queue.addOperation(blocker);
        queue.addOperation(operation);
        ASSERT_TRUE(blocker->waitUntilExecuting());
        // Cancelled while still pending on the running blocker. It must finish at once with no
        // error, which a plain cancellation leaves unset.
        operation->cancel();
        operation->waitUntilFinished();
        EXPECT_EQ(operation->executions.load(), 0);
        EXPECT_FALSE(operation->error().has_value());
        // The blocker is still unfinished, which shows the cancelled operation did not wait for
        // its dependency.
        EXPECT_FALSE(blocker->isFinished());
        // The blocker is completed only so that nothing stays alive for TearDown.
        blocker->complete();
        blocker->waitUntilFinished();
    }
    // While it waits for a free slot of the queue.
    {
        OperationQueue single;
        // With one slot, waiting cannot start while running holds it, so the cancel below reaches
        // an operation queued behind a full queue.
        single.setMaxConcurrentOperationCount(1);
        auto running = std::make_shared<ManualOperation>();
        auto waiting = std::make_shared<ImmediateOperation>();
        single.addOperation(running);
        ASSERT_TRUE(running->waitUntilExecuting());
        single.addOperation(waiting);
        waiting->cancel(TestError(4));
        waiting->waitUntilFinished();
        EXPECT_EQ(waiting->executions.load(), 0);
        EXPECT_EQ(testErrorNumber(waiting->error()), 4);
        // The slot it never took is still there for the next one.
        auto next = std::make_shared<ImmediateOperation>();
        // Running is completed first to free the only slot. Next then executing once shows the
        // cancelled operation did not keep a slot taken.
        running->complete();
        single.addOperation(next);
        next->waitUntilFinished();
        EXPECT_EQ(next->executions.load(), 1);
    }
}

// Checks that didCancel observers are not run while execute is still in progress: the observer
// records whether it ever saw inExecute set.
TEST_F(OperationTest, ExecuteAndDidCancelObserversNeverOverlap) {
    // With and without an underlying dispatch queue (execute runs on it when there is one).
    auto dispatch = std::make_shared<DispatchQueue>("test.operations.overlap");
    for (bool onDispatchQueue : {true, false}) {
        SCOPED_TRACE(onDispatchQueue ? "on a dispatch queue" : "on the workers");
        OperationQueue local;
        if (onDispatchQueue) local.setUnderlyingQueue(dispatch);
        // Several rounds give the timing more than one chance to show an overlap.
        for (int round = 0; round < 5; ++round) {
            auto operation = std::make_shared<ManualOperation>();
            std::atomic<bool> inExecute{false};
            std::atomic<bool> overlapped{false};
            std::atomic<bool> cancelReturned{false};
            std::atomic<bool> observerRan{false};
            Signal signal;
            operation->onExecute = [&](ManualOperation& op) {
                inExecute = true;
                signal.notify();
                // Stay in execute until the cancellation has been made and a little longer, so
                // an observer running at the same time would be seen.
                signal.waitUntil([&] { return cancelReturned.load(); });
                // Waits at most 50ms: an observer running alongside execute would set observerRan
                // here while inExecute is still true. An observer held back until execute ends
                // lets this wait time out.
                signal.waitUntil([&] { return observerRan.load(); }, 50ms);
                // With an underlying queue set, execute must be running on that dispatch queue.
                if (onDispatchQueue) EXPECT_TRUE(dispatch->isCurrent());
                inExecute = false;
                op.complete();
            };
            operation->addDidCancelObserver([&](const std::shared_ptr<Operation>&, const std::optional<Error>&) {
                if (inExecute) overlapped = true;
                observerRan = true;
                signal.notify();
            });
            local.addOperation(operation);
            // The cancel below is issued only once execute is underway, so it targets a running
            // operation.
            ASSERT_TRUE(signal.waitUntil([&] { return inExecute.load(); }));
            operation->cancel();
            cancelReturned = true;
            signal.notify();
            operation->waitUntilFinished();
            // The observer still runs, after execute, and it never saw inExecute set.
            EXPECT_TRUE(observerRan.load());
            EXPECT_FALSE(overlapped.load());
        }
    }
}

TEST_F(OperationTest, AnOperationWaitsForItsDependenciesWhateverTheyEndWith) {
    auto first = std::make_shared<ManualOperation>();
    auto second = std::make_shared<ImmediateOperation>();
    second->addDependency(first);
    second->addDependency(first);  // once is enough
    // Second is queued before its dependency, so the order of adding does not override the
    // dependency.
    queue.addOperation(second);
    queue.addOperation(first);
    ASSERT_TRUE(first->waitUntilExecuting());
    EXPECT_EQ(second->state(), Operation::State::pending);
    EXPECT_EQ(second->executions.load(), 0);
    // The duplicate addDependency is stored once.
    ASSERT_EQ(second->dependencies().size(), 1u);

    first->complete(TestError(1));  // without a condition, a failed dependency does not stop it
    second->waitUntilFinished();
    EXPECT_EQ(second->executions.load(), 1);
    // One outcome per dependency, with whether it finished and its error: here finished with error
    // 1.
    auto outcomes = second->dependencyOutcomes();
    ASSERT_EQ(outcomes.size(), 1u);
    EXPECT_TRUE(outcomes[0].finished);
    EXPECT_EQ(testErrorNumber(outcomes[0].error), 1);
}

TEST_F(OperationTest, LongChainsAreReleasedWithoutDeepRecursion) {
    // Never queued: releasing the last operation must not release the chain recursively.
    {
        std::shared_ptr<Operation> last;
        // Each operation depends on the one before it. Only last is held here, yet 100000 stay
        // alive, so each link keeps its predecessor alive.
        for (int i = 0; i < 100000; ++i) {
            auto next = std::make_shared<ImmediateOperation>();
            if (last) next->addDependency(last);
            last = std::move(next);
        }
        EXPECT_EQ(liveOperations().load(), 100000);
    }
    // Leaving the scope frees all 100000 links. A release that recursed once per link could
    // overflow the stack at this depth.
    EXPECT_EQ(liveOperations().load(), 0);

    // Queued and run: finished links are let go as the chain runs.
    std::shared_ptr<Operation> last;
    std::vector<std::shared_ptr<Operation>> chain;
    for (int i = 0; i < 5000; ++i) {
        auto next = std::make_shared<ImmediateOperation>();
        if (last) next->addDependency(last);
        last = next;
        chain.push_back(std::move(next));
    }
    // The whole chain is handed to the queue at once.
    queue.addOperations(chain);
    // After this only the queue, the dependency links and last hold the operations. TearDown later
    // checks that all of them are released.
    chain.clear();
    last->waitUntilFinished();
    last.reset();
}

TEST_F(OperationTest, AnObserverHoldingItsOperationDoesNotKeepItAlive) {
    std::weak_ptr<Operation> weak;
    {
        auto operation = std::make_shared<ImmediateOperation>();
        weak = operation;
        // Each observer captures the operation itself. Each of these three kinds must be dropped
        // once the operation is done, or the capture would keep it alive for good.
        operation->addDidFinishObserver([operation](const std::shared_ptr<Operation>&, const std::optional<Error>&) {});
        operation->addDidCancelObserver([operation](const std::shared_ptr<Operation>&, const std::optional<Error>&) {});
        operation->addWillFinishObserver([operation](const std::shared_ptr<Operation>&, const std::optional<Error>&) {});
        queue.addOperation(operation);
        operation->waitUntilFinished();
    }
    // Polled, because the last reference may be dropped on a queue thread after waitUntilFinished
    // has returned.
    EXPECT_TRUE(eventually([&] { return weak.expired(); }));
}

TEST_F(OperationTest, AddingAnOperationTwiceRunsItOnce) {
    auto operation = std::make_shared<ImmediateOperation>();
    OperationQueue other;
    // Added twice to the same queue and once to another queue, it still executes only once.
    queue.addOperation(operation);
    queue.addOperation(operation);
    other.addOperation(operation);
    operation->waitUntilFinished();
    EXPECT_EQ(operation->executions.load(), 1);
}

// A step that cannot be made (no memory, mostly) fails the operation: it is neither left waiting
// for good nor taken for a cancellation, and it finishes once with the framework's unknown error.
TEST_F(OperationTest, AStepThatThrowsOutsideExecuteFailsTheOperationOnce) {
    class ThrowingCondition : public Condition {
    public:
        // Throws from evaluate, so the failure happens before execute could ever run.
        void evaluate(const std::shared_ptr<Operation>&, Completion) override { throw std::bad_alloc(); }
    };
    struct Case {
        const char* name;
        std::function<void(ManualOperation&)> prepare;
    };
    const std::vector<Case> cases = {
        {"a condition's evaluation throws",
         [](ManualOperation& op) { op.addCondition(std::make_shared<ThrowingCondition>()); }},
        {"a callback handed to another thread throws",
         [](ManualOperation& op) {
             // guardedCallback wraps a callback that throws on a separate thread. The test expects
             // the operation to be failed with UnknownError and not left waiting.
             op.onExecute = [](ManualOperation& self) {
                 auto callback = self.guard([] { throw std::bad_alloc(); });
                 std::thread(callback).join();
             };
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto operation = std::make_shared<ManualOperation>();
        c.prepare(*operation);
        FinishRecorder finished, cancelled;
        operation->addDidFinishObserver(finished.observer());
        operation->addDidCancelObserver(cancelled.observer());
        queue.addOperation(operation);
        // A failure that left the operation waiting would end here at the hang guard with this
        // message.
        ASSERT_TRUE(finished.waitForCount(1)) << "the operation never finished";
        ASSERT_TRUE(finished.errors[0].has_value());
        EXPECT_TRUE(finished.errors[0]->is<UnknownError>());
        // A failure is not a cancellation: isCancelled stays false and no didCancel observer is
        // called.
        EXPECT_FALSE(operation->isCancelled());
        EXPECT_EQ(cancelled.count(), 0u);
        operation->complete();  // a finish that comes after is ignored
        // Gives a late duplicate finish notification time to arrive before the count is checked.
        std::this_thread::sleep_for(20ms);
        EXPECT_EQ(finished.count(), 1u);
    }
}

TEST_F(OperationTest, ExecuteThatThrowsFinishesWithTheUnknownError) {
    class Throwing : public Operation {
    protected:
        // Any exception from execute is expected to become the framework's UnknownError, whatever
        // the thrown type.
        void execute() override { throw std::runtime_error("boom"); }
    };
    auto operation = std::make_shared<Throwing>();
    queue.addOperation(operation);
    operation->waitUntilFinished();
    ASSERT_TRUE(operation->error());
    EXPECT_TRUE(operation->error()->is<UnknownError>());
}

}  // namespace

namespace {

TEST(OperationConstruction, ACancellationInTheConstructorIsObservedOnceTheOperationIsQueued) {
    class CancelsItself : public ImmediateOperation {
    public:
        // Registers the observer and cancels from the constructor, before a shared_ptr owns the
        // object. The test expects the observer to still receive a non-null operation.
        explicit CancelsItself(FinishRecorder& recorder) {
            addDidCancelObserver([&recorder](const std::shared_ptr<Operation>& operation, const std::optional<Error>& error) {
                EXPECT_NE(operation, nullptr);
                recorder.observer()(operation, error);
            });
            cancel(TestError(5));
        }
    };
    FinishRecorder cancelled;
    OperationQueue queue;
    auto operation = std::make_shared<CancelsItself>(cancelled);
    // The cancelled flag is already set before the operation is queued.
    EXPECT_TRUE(operation->isCancelled());
    queue.addOperation(operation);
    operation->waitUntilFinished();
    // Exactly one observer call, with error 5, and the operation never executed.
    ASSERT_EQ(cancelled.count(), 1u);
    EXPECT_EQ(testErrorNumber(cancelled.errors[0]), 5);
    EXPECT_EQ(operation->executions.load(), 0);
}

}  // namespace
