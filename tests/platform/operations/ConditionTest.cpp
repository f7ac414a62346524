/*
 * Tests how an operation's conditions are evaluated and answered. HeldCondition notes whether the
 * dependencies were finished when evaluate ran, keeps the completion, and lets the test send one
 * or more answers later from a separate thread. The tests check that evaluation waits for
 * dependencies, that the first answer decides whether the operation runs or is cancelled, that
 * errors follow the order in which conditions were added rather than the order of the answers,
 * that cancelling does not wait for an answer, and how NoFailedDependenciesCondition treats failed
 * and cancelled dependencies. TearDown waits until every counted operation has been destroyed.
 */
#include "OperationTestSupport.hpp"

using namespace optest;

namespace {

/// A condition whose result the test gives later, from its own thread.
class HeldCondition : public Condition {
public:
    // Checks that all dependencies are finished before taking the lock, then stores the completion
    // and the result through signal_.notify. waitForEvaluation watches the same state through
    // signal_.waitUntil.
    void evaluate(const std::shared_ptr<Operation>& procedure, Completion completion) override {
        bool allFinished = true;
        for (const auto& dependency : procedure->dependencies()) {
            if (!dependency->isFinished()) allFinished = false;
        }
        signal_.notify([&] {
            std::lock_guard lock(mutex_);
            ++evaluations_;
            dependenciesFinishedAtEvaluation_ = allFinished;
            completion_ = std::move(completion);
        });
    }
    // Returns what signal_.waitUntil returns for the test "at least one evaluation".
    bool waitForEvaluation() {
        return signal_.waitUntil([this] {
            std::lock_guard lock(mutex_);
            return evaluations_ > 0;
        });
    }
    /// Completes from another thread, as an asynchronous check would.
    void completeFromAnotherThread(std::vector<ConditionResult> results) {
        // The completion is copied under the lock and called outside it, on a new thread, so the
        // answers arrive the way an asynchronous check would send them. The join means that all
        // answers, late ones included, have been delivered before this returns.
        Completion completion;
        {
            std::lock_guard lock(mutex_);
            completion = completion_;
        }
        std::thread([completion, results] {
            for (const auto& result : results) completion(result);
        }).join();
    }
    int evaluations() {
        std::lock_guard lock(mutex_);
        return evaluations_;
    }
    bool dependenciesFinishedAtEvaluation() {
        std::lock_guard lock(mutex_);
        return dependenciesFinishedAtEvaluation_;
    }

private:
    std::mutex mutex_;
    int evaluations_ = 0;
    bool dependenciesFinishedAtEvaluation_ = false;
    // Holds the completion from the latest evaluate call. It is read only by
    // completeFromAnotherThread.
    Completion completion_;
    Signal signal_;
};

class ConditionTest : public ::testing::Test {
protected:
    // liveOperations counts the test operations still alive. It must fall back to zero, so no
    // operation is kept alive by the queue or by the conditions.
    void TearDown() override { EXPECT_TRUE(eventually([] { return liveOperations().load() == 0; })); }
    OperationQueue queue;
};

TEST_F(ConditionTest, ConditionsAreEvaluatedOnlyAfterTheDependenciesFinished) {
    auto dependency = std::make_shared<ManualOperation>();
    auto operation = std::make_shared<ImmediateOperation>();
    auto condition = std::make_shared<HeldCondition>();
    operation->addDependency(dependency);
    operation->addCondition(condition);
    queue.addOperation(operation);
    // The dependency is added after the operation that depends on it. The operation still has to
    // wait for it.
    queue.addOperation(dependency);
    ASSERT_TRUE(dependency->waitUntilExecuting());
    // While the dependency is still executing, the condition must not have been evaluated.
    EXPECT_EQ(condition->evaluations(), 0);

    dependency->complete();
    ASSERT_TRUE(condition->waitForEvaluation());
    EXPECT_TRUE(condition->dependenciesFinishedAtEvaluation());
    // Evaluation alone does not start the operation. It runs only once the condition has answered.
    EXPECT_EQ(operation->executions.load(), 0);  // waits for the condition's answer
    condition->completeFromAnotherThread({ConditionResult::success(true)});
    operation->waitUntilFinished();
    EXPECT_EQ(operation->executions.load(), 1);
    EXPECT_EQ(condition->evaluations(), 1);
}

TEST_F(ConditionTest, TheAnswerDecidesWhetherTheOperationRuns) {
    struct Case {
        const char* name;
        // Later answers go through the same completion and must change nothing.
        std::vector<ConditionResult> answers;  // only the first counts
        bool runs;
        // -1 means no error, which is what testErrorNumber gives for an empty error.
        int error;  // TestError number, -1 none
    };
    const std::vector<Case> cases = {
        {"satisfied", {ConditionResult::success(true)}, true, -1},
        {"not satisfied", {ConditionResult::success(false)}, false, -1},
        {"failed", {ConditionResult::failure(TestError(7))}, false, 7},
        {"satisfied, then a late failure", {ConditionResult::success(true), ConditionResult::failure(TestError(8))}, true, -1},
        {"failed, then a late success", {ConditionResult::failure(TestError(9)), ConditionResult::success(true)}, false, 9},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto operation = std::make_shared<ImmediateOperation>();
        auto condition = std::make_shared<HeldCondition>();
        operation->addCondition(condition);
        FinishRecorder cancelled;
        operation->addDidCancelObserver(cancelled.observer());
        queue.addOperation(operation);
        ASSERT_TRUE(condition->waitForEvaluation());
        condition->completeFromAnotherThread(c.answers);
        operation->waitUntilFinished();
        EXPECT_EQ(operation->executions.load(), c.runs ? 1 : 0);
        // Any answer other than a plain success cancels the operation instead of running it.
        EXPECT_EQ(operation->isCancelled(), !c.runs);
        EXPECT_EQ(testErrorNumber(operation->error()), c.error);
        if (!c.runs) {
            ASSERT_TRUE(cancelled.waitForCount(1));
            // The didCancel observer receives the condition's error as it was sent, or no error in
            // the "not satisfied" case.
            EXPECT_EQ(testErrorNumber(cancelled.errors[0]), c.error);  // the reported error, unchanged
        }
    }
}

// Both conditions are waiting at the same time. The second answers first with 2, but the operation
// keeps 1 from the first condition, because the order in which addCondition was called decides.
TEST_F(ConditionTest, TheFirstFailingConditionInOrderGivesTheError) {
    auto operation = std::make_shared<ImmediateOperation>();
    auto first = std::make_shared<HeldCondition>();
    auto second = std::make_shared<HeldCondition>();
    operation->addCondition(first);
    operation->addCondition(second);
    queue.addOperation(operation);
    ASSERT_TRUE(first->waitForEvaluation());
    ASSERT_TRUE(second->waitForEvaluation());
    second->completeFromAnotherThread({ConditionResult::failure(TestError(2))});
    first->completeFromAnotherThread({ConditionResult::failure(TestError(1))});
    operation->waitUntilFinished();
    EXPECT_EQ(testErrorNumber(operation->error()), 1);
    EXPECT_EQ(operation->executions.load(), 0);
}

TEST_F(ConditionTest, CancellingWhileAConditionIsEvaluatedFinishesAtOnce) {
    auto operation = std::make_shared<ImmediateOperation>();
    auto condition = std::make_shared<HeldCondition>();
    operation->addCondition(condition);
    queue.addOperation(operation);
    ASSERT_TRUE(condition->waitForEvaluation());
    // Cancelling with error 3 finishes the operation while the condition is still out. The success
    // sent afterwards starts nothing and leaves the error at 3.
    operation->cancel(TestError(3));
    operation->waitUntilFinished();  // does not wait for the condition's answer
    condition->completeFromAnotherThread({ConditionResult::success(true)});
    EXPECT_EQ(operation->executions.load(), 0);
    EXPECT_EQ(testErrorNumber(operation->error()), 3);
}

TEST_F(ConditionTest, NoFailedDependencies) {
    // Five kinds of dependency: one that succeeds, two that fail with errors 1 and 2, one
    // cancelled with no error, and one cancelled with error 5.
    enum class Dep { succeeds, fails1, fails2, cancelledPlainly, cancelledWithError5 };
    struct Case {
        const char* name;
        std::vector<Dep> dependencies;
        bool ignoreCancellations;
        bool runs;
        // Left empty ({}) for the rows where no error is checked.
        OperationError::Code code;  // when it does not run and an error is expected
        std::vector<int> carried;    // errors a FailedDependenciesError carries
    };
    using Code = OperationError::Code;
    const std::vector<Case> cases = {
        {"all succeed", {Dep::succeeds, Dep::succeeds}, false, true, {}, {}},
        {"one failed", {Dep::succeeds, Dep::fails1}, false, false, Code::failedDependencies, {1}},
        {"two failed", {Dep::fails1, Dep::fails2}, false, false, Code::failedDependencies, {1, 2}},
        {"one cancelled", {Dep::succeeds, Dep::cancelledPlainly}, false, false, Code::cancelledDependencies, {}},
        {"failed beats cancelled", {Dep::cancelledPlainly, Dep::fails1}, false, false, Code::failedDependencies, {1}},
        {"cancelled with an error counts as failed", {Dep::cancelledWithError5}, false, false, Code::failedDependencies, {5}},
        {"cancellation ignored: not run, no error", {Dep::cancelledPlainly}, true, false, {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto operation = std::make_shared<ImmediateOperation>();
        operation->addCondition(std::make_shared<NoFailedDependenciesCondition>(c.ignoreCancellations));
        std::vector<std::shared_ptr<Operation>> dependencies;
        for (Dep kind : c.dependencies) {
            std::shared_ptr<ImmediateOperation> dependency;
            switch (kind) {
                case Dep::succeeds: dependency = std::make_shared<ImmediateOperation>(); break;
                case Dep::fails1: dependency = std::make_shared<ImmediateOperation>(TestError(1)); break;
                case Dep::fails2: dependency = std::make_shared<ImmediateOperation>(TestError(2)); break;
                // These dependencies are cancelled before they are queued, so they end as
                // cancelled without running.
                case Dep::cancelledPlainly:
                    dependency = std::make_shared<ImmediateOperation>();
                    dependency->cancel();
                    break;
                case Dep::cancelledWithError5:
                    dependency = std::make_shared<ImmediateOperation>();
                    dependency->cancel(TestError(5));
                    break;
            }
            operation->addDependency(dependency);
            dependencies.push_back(dependency);
        }
        queue.addOperation(operation);
        // The dependencies go onto the queue after the operation that waits on them.
        queue.addOperations(dependencies);
        operation->waitUntilFinished();
        EXPECT_EQ(operation->executions.load(), c.runs ? 1 : 0);
        // With ignoreCancellations, a cancelled dependency stops the operation from running but
        // leaves it with no error, the same as a run that succeeded.
        if (c.runs || c.ignoreCancellations) {
            EXPECT_FALSE(operation->error().has_value());
            continue;
        }
        ASSERT_TRUE(operation->error());
        // Each expected error is an OperationError whose code tells failed dependencies from
        // cancelled ones. A dependency cancelled with an error counts as failed, and failures win
        // over plain cancellations.
        const auto* own = operation->error()->as<OperationError>();
        ASSERT_NE(own, nullptr);
        EXPECT_EQ(own->code(), c.code);
        if (const auto* failed = operation->error()->as<FailedDependenciesError>()) {
            std::vector<int> carried;
            for (const auto& error : failed->errors()) carried.push_back(testErrorNumber(error));
            // Sorted, because only which errors are carried is checked, not their order.
            std::sort(carried.begin(), carried.end());
            EXPECT_EQ(carried, c.carried);
        }
    }
}

}  // namespace
