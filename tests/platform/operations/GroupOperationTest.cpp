/*
 * Tests GroupOperation, which runs its children on the queue, calls a per-child hook as each one
 * ends, and finishes after the last child. WatchedGroup overrides that hook to count calls and the
 * most calls in progress at once, to run an optional onChild step first, and then to pass the
 * child on to the base hook, which records the group's first error. The tests cover the order in
 * which things finish and which error is kept, children added while the group runs, a hook that
 * throws, how cancellation reaches the children through CancelledParentError, the order in which
 * observers are told, and willStartChildren. They also check that children run on the shared
 * worker threads, or on the group's own DispatchQueue when one is given.
 */
#include "OperationTestSupport.hpp"

#include "platform/dispatch/DispatchQueue.hpp"
#include "platform/operations/detail/WorkerPool.hpp"

#include <set>

using namespace optest;

namespace {

/// A group whose hook can be watched and extended.
class WatchedGroup : public GroupOperation {
public:
    explicit WatchedGroup(std::vector<std::shared_ptr<Operation>> children = {}) : GroupOperation(std::move(children)) {
        // Counted in liveOperations, so the fixture's TearDown notices a group that is never
        // destroyed.
        ++liveOperations();
    }
    ~WatchedGroup() override { --liveOperations(); }

    // Receives the group as well, so a test can add children or set an error from inside the hook.
    std::function<void(WatchedGroup&, const std::shared_ptr<Operation>&, const std::optional<Error>&)> onChild;
    std::atomic<int> hookCalls{0};
    // insideHook counts the hook calls in progress right now. peakInsideHook keeps the highest
    // count seen, which one test expects to stay at 1.
    std::atomic<int> insideHook{0};
    std::atomic<int> peakInsideHook{0};

    using GroupOperation::setError;

protected:
    void child(const std::shared_ptr<Operation>& child, const std::optional<Error>& willFinishWithError) override {
        const int inside = ++insideHook;
        int peak = peakInsideHook.load();
        // Raises the peak without a lock. On failure compare_exchange_weak reloads the current
        // value into peak, and the loop stops once peak is at least inside. Example: peak 1 and
        // inside 2 store 2. Peak 3 and inside 2 change nothing.
        while (inside > peak && !peakInsideHook.compare_exchange_weak(peak, inside)) {
        }
        ++hookCalls;
        if (onChild) onChild(*this, child, willFinishWithError);
        // The base hook runs after onChild, so onChild sees the group before this child's error is
        // recorded.
        GroupOperation::child(child, willFinishWithError);
        --insideHook;
    }
};

class GroupOperationTest : public ::testing::Test {
protected:
    void TearDown() override { EXPECT_TRUE(eventually([] { return liveOperations().load() == 0; })); }
    OperationQueue queue;
};

// Child 1 succeeds, child 2 fails with 2 and child 3 with 3. The hook runs once for each child,
// successes included, and the group keeps 2, the first error to arrive.
TEST_F(GroupOperationTest, RunsItsChildrenFinishesAfterTheLastAndKeepsTheFirstError) {
    auto first = std::make_shared<ManualOperation>();
    auto second = std::make_shared<ManualOperation>();
    auto third = std::make_shared<ManualOperation>();
    auto group = std::make_shared<WatchedGroup>(std::vector<std::shared_ptr<Operation>>{first, second, third});
    EXPECT_EQ(group->children().size(), 3u);
    queue.addOperation(group);
    ASSERT_TRUE(first->waitUntilExecuting());
    ASSERT_TRUE(second->waitUntilExecuting());
    ASSERT_TRUE(third->waitUntilExecuting());

    first->complete();
    first->waitUntilFinished();
    second->complete(TestError(2));
    second->waitUntilFinished();
    // With two of three children finished, the group still waits for the last one.
    EXPECT_FALSE(group->isFinished());
    third->complete(TestError(3));
    group->waitUntilFinished();
    EXPECT_EQ(group->hookCalls.load(), 3);
    EXPECT_EQ(testErrorNumber(group->error()), 2);
}

TEST_F(GroupOperationTest, AnEmptyGroupFinishesAtOnce) {
    auto group = std::make_shared<WatchedGroup>();
    queue.addOperation(group);
    group->waitUntilFinished();
    // A group with no children finishes as soon as it executes, with no error.
    EXPECT_FALSE(group->error().has_value());
}

TEST_F(GroupOperationTest, TheHookRunsOneAtATimeBeforeTheChildCountsAsFinished) {
    std::vector<std::shared_ptr<Operation>> children;
    std::atomic<int> childrenFinishedDuringHook{0};
    std::atomic<int> didFinishBeforeHookReturned{0};
    std::set<const Operation*> hooked;
    std::mutex hookedMutex;
    for (int i = 0; i < 40; ++i) {
        // i % 3 == 0 makes children 0, 3, …, 39 fail, 14 in all, so the group ends with an error.
        auto child = std::make_shared<ImmediateOperation>(i % 3 == 0 ? std::optional<Error>(TestError(i)) : std::nullopt);
        child->addDidFinishObserver([&](const std::shared_ptr<Operation>& op, const std::optional<Error>&) {
            std::lock_guard lock(hookedMutex);
            // Counts a didFinish call that arrives before the hook has recorded that child. The
            // test expects none, so the hook runs before the child counts as finished.
            if (hooked.count(op.get()) == 0) ++didFinishBeforeHookReturned;
        });
        children.push_back(child);
    }
    auto group = std::make_shared<WatchedGroup>(children);
    group->onChild = [&](WatchedGroup&, const std::shared_ptr<Operation>& child, const std::optional<Error>&) {
        if (child->isFinished()) ++childrenFinishedDuringHook;
        // The pause makes it more likely that two hook calls would overlap if they were not run
        // one at a time.
        std::this_thread::sleep_for(100us);  // widen the window for a second hook call to show
        std::lock_guard lock(hookedMutex);
        hooked.insert(child.get());
    };
    queue.addOperation(group);
    group->waitUntilFinished();
    EXPECT_EQ(group->hookCalls.load(), 40);
    EXPECT_EQ(group->peakInsideHook.load(), 1);
    EXPECT_EQ(childrenFinishedDuringHook.load(), 0);
    EXPECT_EQ(didFinishBeforeHookReturned.load(), 0);
    EXPECT_TRUE(group->error().has_value());
}

// A hook whose next step cannot be made (no memory for the child it adds) fails the group,
// which then finishes without waiting for that child.
TEST_F(GroupOperationTest, AHookThatThrowsFailsTheGroup) {
    auto group = std::make_shared<WatchedGroup>(std::vector<std::shared_ptr<Operation>>{
        std::make_shared<ImmediateOperation>()});
    group->onChild = [](WatchedGroup&, const std::shared_ptr<Operation>&, const std::optional<Error>&) {
        // The exception leaves the hook. The group then finishes with an UnknownError instead of
        // waiting for more work.
        throw std::bad_alloc();
    };
    queue.addOperation(group);
    group->waitUntilFinished();
    ASSERT_TRUE(group->error().has_value());
    EXPECT_TRUE(group->error()->is<UnknownError>());
}

TEST_F(GroupOperationTest, ChildrenAddedWhileRunningKeepTheGroupFromFinishing) {
    // From the hook: each finishing child adds the next, five in all.
    std::atomic<int> executed{0};
    auto makeChild = [&] {
        auto child = std::make_shared<ManualOperation>();
        child->onExecute = [&](ManualOperation& op) {
            ++executed;
            op.complete();
        };
        return child;
    };
    auto group = std::make_shared<WatchedGroup>(std::vector<std::shared_ptr<Operation>>{makeChild()});
    // Starts at 1 for the child the group is built with. Trace: the hooks for children 1 to 4 each
    // add one child and raise added to 5. Child 5's hook adds nothing, so 5 children run.
    std::atomic<int> added{1};
    group->onChild = [&](WatchedGroup& self, const std::shared_ptr<Operation>&, const std::optional<Error>&) {
        if (added < 5) {
            ++added;
            self.addChild(makeChild());
        }
    };
    queue.addOperation(group);
    group->waitUntilFinished();
    EXPECT_EQ(executed.load(), 5);
    EXPECT_EQ(group->children().size(), 5u);

    // From another thread while a child runs.
    auto running = std::make_shared<ManualOperation>();
    auto other = std::make_shared<WatchedGroup>(std::vector<std::shared_ptr<Operation>>{running});
    queue.addOperation(other);
    ASSERT_TRUE(running->waitUntilExecuting());
    auto late = std::make_shared<ManualOperation>();
    // addChild is called from another thread while the group runs. The late child starts, and the
    // group does not finish when running ends because late is still open.
    std::thread([&] { other->addChild(late); }).join();
    ASSERT_TRUE(late->waitUntilExecuting());
    running->complete();
    running->waitUntilFinished();
    EXPECT_FALSE(other->isFinished());
    late->complete();
    other->waitUntilFinished();
}

TEST_F(GroupOperationTest, CancellingAGroupCancelsItsChildrenWithTheCancelledParentError) {
    struct Case {
        const char* name;
        std::optional<Error> cancellation;
        int carried;     // error carried by the children's cancelled-parent error, -1 none
        int groupError;  // the group's final error
    };
    const std::vector<Case> cases = {
        {"with an error", TestError(9), 9, 9},
        {"plainly", std::nullopt, -1, 1},  // the group keeps what the hook had set before
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto early = std::make_shared<ManualOperation>();
        auto running = std::make_shared<ManualOperation>();
        auto waiting = std::make_shared<ImmediateOperation>();
        // waiting depends on running, so it has not started when the group is cancelled, and it
        // never executes.
        waiting->addDependency(running);
        auto group = std::make_shared<WatchedGroup>(std::vector<std::shared_ptr<Operation>>{early, running, waiting});
        queue.addOperation(group);
        ASSERT_TRUE(early->waitUntilExecuting());
        ASSERT_TRUE(running->waitUntilExecuting());
        early->complete(TestError(1));
        early->waitUntilFinished();

        group->cancel(c.cancellation);
        auto late = std::make_shared<ImmediateOperation>();
        // A child added after the cancel is cancelled as well and never runs.
        group->addChild(late);  // added after the cancellation: cancelled as well

        waiting->waitUntilFinished();
        late->waitUntilFinished();
        EXPECT_EQ(waiting->executions.load(), 0);
        EXPECT_EQ(late->executions.load(), 0);
        // Cancelling does not end a ManualOperation that is already running. The group finishes
        // only after running->complete().
        EXPECT_FALSE(group->isFinished());  // the running child decides when it ends
        for (const auto& child : std::vector<std::shared_ptr<Operation>>{running, waiting, late}) {
            EXPECT_TRUE(child->isCancelled());
            ASSERT_TRUE(child->error());
            const auto* parent = child->error()->as<CancelledParentError>();
            ASSERT_NE(parent, nullptr);
            // Each cancelled child's error is a CancelledParentError whose underlying error is the
            // group's cancellation error, 9 or none.
            EXPECT_EQ(testErrorNumber(parent->underlying()), c.carried);
        }
        running->complete();
        group->waitUntilFinished();
        EXPECT_EQ(testErrorNumber(group->error()), c.groupError);
    }
}

// SlowToCancel holds the cancelling thread inside propagateCancellation until the group has
// finished, for up to 2s. Meanwhile the child completes itself from its own didCancel observer,
// which finishes the group. The group's cancel observer must still be told before its finish
// observer.
TEST_F(GroupOperationTest, ACancelledGroupTellsItsCancelObserversBeforeItsFinishObservers) {
    // The cancelling thread is held up after the children heard of it, long enough for a child
    // that ends at once to finish the whole group meanwhile.
    class SlowToCancel : public WatchedGroup {
    public:
        using WatchedGroup::WatchedGroup;

    protected:
        void propagateCancellation(const std::optional<Error>& error) override {
            GroupOperation::propagateCancellation(error);
            eventually([this] { return isFinished(); }, 2s);
        }
    };
    auto child = std::make_shared<ManualOperation>();
    child->addDidCancelObserver(
        [](const std::shared_ptr<Operation>& cancelled, const std::optional<Error>&) {
            // The observer is attached only to child, a ManualOperation, so the cast matches.
            static_cast<ManualOperation&>(*cancelled).complete();
        });
    auto group = std::make_shared<SlowToCancel>(std::vector<std::shared_ptr<Operation>>{child});
    std::mutex mutex;
    std::vector<std::string> heard;
    group->addDidCancelObserver([&](const std::shared_ptr<Operation>&, const std::optional<Error>& error) {
        std::lock_guard lock(mutex);
        heard.push_back("cancel " + std::to_string(testErrorNumber(error)));
    });
    group->addDidFinishObserver([&](const std::shared_ptr<Operation>&, const std::optional<Error>&) {
        std::lock_guard lock(mutex);
        heard.push_back("finish");
    });
    queue.addOperation(group);
    ASSERT_TRUE(child->waitUntilExecuting());
    group->cancel(TestError(3));
    group->waitUntilFinished();
    std::lock_guard lock(mutex);
    EXPECT_EQ(heard, (std::vector<std::string>{"cancel 3", "finish"}));
}

TEST_F(GroupOperationTest, TheHookIsNotCalledAfterTheGroupIsCancelled) {
    auto first = std::make_shared<ManualOperation>();
    auto second = std::make_shared<ManualOperation>();
    auto third = std::make_shared<ManualOperation>();
    auto group = std::make_shared<WatchedGroup>(std::vector<std::shared_ptr<Operation>>{first, second, third});
    queue.addOperation(group);
    ASSERT_TRUE(first->waitUntilExecuting());
    ASSERT_TRUE(second->waitUntilExecuting());
    ASSERT_TRUE(third->waitUntilExecuting());
    first->complete(TestError(1));
    first->waitUntilFinished();
    EXPECT_EQ(group->hookCalls.load(), 1);

    // Cancelled before second and third end. Their results reach no hook, so error 2 is lost and
    // the group keeps 1.
    group->cancel();
    second->complete(TestError(2));
    third->complete();
    group->waitUntilFinished();
    EXPECT_EQ(group->hookCalls.load(), 1);
    EXPECT_EQ(testErrorNumber(group->error()), 1);
}

TEST_F(GroupOperationTest, AGroupCancelledBeforeItExecutesNeverStartsItsChildren) {
    auto child = std::make_shared<ImmediateOperation>();
    auto group = std::make_shared<WatchedGroup>(std::vector<std::shared_ptr<Operation>>{child});
    // Cancelled before it is queued: the group never starts its child.
    group->cancel(TestError(4));
    queue.addOperation(group);
    group->waitUntilFinished();
    // The child is still marked cancelled and finished although it never runs.
    EXPECT_TRUE(child->isFinished());  // finished, so whoever observes it hears of it
    EXPECT_EQ(child->executions.load(), 0);
    EXPECT_TRUE(child->isCancelled());
    EXPECT_EQ(group->hookCalls.load(), 0);
    EXPECT_EQ(testErrorNumber(group->error()), 4);
}

TEST_F(GroupOperationTest, ChildrenMadeAsTheGroupStartsRunOnlyWhenItExecutes) {
    class MakesItsChild : public WatchedGroup {
    public:
        std::shared_ptr<ImmediateOperation> made;
        std::atomic<int> starts{0};

    protected:
        // Called when the group starts its children. The child added here is treated like any
        // other, so its error 6 becomes the group's error.
        void willStartChildren() override {
            ++starts;
            made = std::make_shared<ImmediateOperation>(TestError(6));
            addChild(made);
        }
    };
    auto running = std::make_shared<MakesItsChild>();
    queue.addOperation(running);
    running->waitUntilFinished();
    EXPECT_EQ(running->starts.load(), 1);
    ASSERT_TRUE(running->made);
    EXPECT_EQ(running->made->executions.load(), 1);
    EXPECT_EQ(testErrorNumber(running->error()), 6);  // its child counted like any other

    auto cancelled = std::make_shared<MakesItsChild>();
    cancelled->cancel(TestError(2));
    queue.addOperation(cancelled);
    cancelled->waitUntilFinished();
    // A group cancelled before it executes never calls willStartChildren, so no child is made, and
    // it keeps its own error 2.
    EXPECT_EQ(cancelled->starts.load(), 0);
    EXPECT_EQ(testErrorNumber(cancelled->error()), 2);
}

TEST_F(GroupOperationTest, GroupsShareTheWorkerThreadsInsteadOfOwningThreads) {
    std::mutex mutex;
    std::set<std::thread::id> threads;
    std::vector<std::shared_ptr<Operation>> groups;
    // 100 groups with 5 children each make 500 children. The number of distinct threads they run
    // on must not exceed the thread count of WorkerPool::shared().
    for (int g = 0; g < 100; ++g) {
        std::vector<std::shared_ptr<Operation>> children;
        for (int c = 0; c < 5; ++c) {
            auto child = std::make_shared<ManualOperation>();
            child->onExecute = [&](ManualOperation& op) {
                { std::lock_guard lock(mutex); threads.insert(std::this_thread::get_id()); }
                op.complete();
            };
            children.push_back(child);
        }
        groups.push_back(std::make_shared<WatchedGroup>(children));
    }
    queue.addOperations(groups);
    for (auto& group : groups) group->waitUntilFinished();
    EXPECT_LE(threads.size(), detail::WorkerPool::shared().threadCount());
}

TEST_F(GroupOperationTest, ChildrenRunOnTheGroupsUnderlyingQueueWhenItHasOne) {
    auto dispatch = std::make_shared<DispatchQueue>("test.group.underlying");
    std::atomic<int> onQueue{0};
    std::vector<std::shared_ptr<Operation>> children;
    for (int i = 0; i < 3; ++i) {
        auto child = std::make_shared<ManualOperation>();
        child->onExecute = [&](ManualOperation& op) {
            if (dispatch->isCurrent()) ++onQueue;
            op.complete();
        };
        children.push_back(child);
    }
    // The second argument gives the group a DispatchQueue. isCurrent shows that each of the 3
    // children runs on it.
    auto group = std::make_shared<GroupOperation>(children, dispatch);
    queue.addOperation(group);
    group->waitUntilFinished();
    EXPECT_EQ(onQueue.load(), 3);
}

}  // namespace
