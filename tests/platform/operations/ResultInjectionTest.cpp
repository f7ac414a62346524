/*
 * Tests how one operation's result reaches another. injectResult makes a consumer depend on a
 * producer and feeds it the producer's output as input, cancelling the consumer when that output
 * is unusable. bindOutput copies a producer's output into another operation's output slot.
 * ProducerOperation and ConsumerOperation come from the support header. HeldProducer adds a
 * producer that keeps running until completed, and OutputGroup adds a group with an output slot
 * and a hook run as each child finishes. The last test drives LockedSlot directly from several
 * threads.
 */
#include "OperationTestSupport.hpp"

using namespace optest;

namespace {

using IntProducer = ProducerOperation<int>;
using IntConsumer = ConsumerOperation<int>;

/// Produces an output but finishes only when told, so it can be cancelled while it runs.
class HeldProducer : public ManualOperation, public LockedOutput<int> {};

/// A group with an output slot, for output binding.
class OutputGroup : public GroupOperation, public LockedOutput<int> {
public:
    // Counts itself in liveOperations like the support operations, so TearDown also covers groups.
    explicit OutputGroup(std::vector<std::shared_ptr<Operation>> children = {}) : GroupOperation(std::move(children)) {
        ++liveOperations();
    }
    ~OutputGroup() override { --liveOperations(); }
    std::function<void(OutputGroup&, const std::shared_ptr<Operation>&)> onChild;

protected:
    // Runs the hook before the base handling, so it sees the group's output at the moment the
    // group learns a child finished.
    void child(const std::shared_ptr<Operation>& child, const std::optional<Error>& error) override {
        if (onChild) onChild(*this, child);
        GroupOperation::child(child, error);
    }
};

// Returns -1000 for a pending slot or a failure, apart from any value these tests set.
int readyValue(const PendingResult<int>& slot) {
    return slot.isReady() && slot.value()->value() ? *slot.value()->value() : -1000;
}

class ResultInjectionTest : public ::testing::Test {
protected:
    void TearDown() override { EXPECT_TRUE(eventually([] { return liveOperations().load() == 0; })); }
    OperationQueue queue;
};

TEST_F(ResultInjectionTest, TheUpstreamOutcomeDecidesTheDownstream) {
    using Code = OperationError::Code;
    struct Case {
        const char* name;
        PendingResult<int> output;
        std::optional<Error> error;
        bool runs;
        Code code;    // when cancelled
        int carried;  // TestError carried by a failed-dependency error, -1 none
    };
    // Worked cases: output success 5 but finishing with error 1 cancels the downstream with
    // failedDependency carrying 1. Pending output gives requirementNotSatisfied. A failure output
    // of 2 gives failedDependency carrying 2. Only a success of 42 runs the consumer, with 42 in
    // and 42 out.
    const std::vector<Case> cases = {
        {"finishes with an error", PendingResult<int>::ready(Result<int>::success(5)), TestError(1), false, Code::failedDependency, 1},
        {"output pending", PendingResult<int>::pending(), std::nullopt, false, Code::requirementNotSatisfied, -1},
        {"output a failure", PendingResult<int>::ready(Result<int>::failure(TestError(2))), std::nullopt, false,
         Code::failedDependency, 2},
        {"output a success", PendingResult<int>::ready(Result<int>::success(42)), std::nullopt, true, {}, -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto upstream = std::make_shared<IntProducer>(c.output, c.error);
        auto downstream = std::make_shared<IntConsumer>();
        injectResult(upstream, downstream);
        ASSERT_EQ(downstream->dependencies().size(), 1u);
        // Downstream is queued first. It must still wait for the injected dependency on upstream.
        queue.addOperation(downstream);
        queue.addOperation(upstream);
        downstream->waitUntilFinished();
        EXPECT_EQ(downstream->executions.load(), c.runs ? 1 : 0);
        if (c.runs) {
            EXPECT_FALSE(downstream->error().has_value());
            EXPECT_EQ(*downstream->input().value(), 42);
            EXPECT_EQ(readyValue(downstream->output()), 42);
            continue;
        }
        EXPECT_TRUE(downstream->isCancelled());
        // A cancelled downstream never receives an input: it stays pending.
        EXPECT_TRUE(downstream->input().isPending());
        ASSERT_TRUE(downstream->error());
        ASSERT_NE(downstream->error()->as<OperationError>(), nullptr);
        EXPECT_EQ(downstream->error()->as<OperationError>()->code(), c.code);
        // Only failed-dependency errors carry an underlying error. The requirementNotSatisfied
        // case skips this check.
        if (const auto* failed = downstream->error()->as<FailedDependencyError>()) {
            EXPECT_EQ(testErrorNumber(failed->underlying()), c.carried);
        }
    }
}

TEST_F(ResultInjectionTest, ACancelledUpstreamCancelsTheDownstreamAtOnce) {
    struct Case {
        const char* name;
        std::optional<Error> cancellation;
        bool carriesError;
    };
    for (const auto& c : std::vector<Case>{{"with an error", TestError(3), true}, {"plainly", std::nullopt, false}}) {
        SCOPED_TRACE(c.name);
        auto upstream = std::make_shared<HeldProducer>();
        auto downstream = std::make_shared<IntConsumer>();
        injectResult(upstream, downstream);
        queue.addOperation(upstream);
        queue.addOperation(downstream);
        ASSERT_TRUE(upstream->waitUntilExecuting());
        // The downstream is cancelled without waiting for the upstream to finish. An error on the
        // cancellation gives CancelledDependencyError carrying it, and a plain one gives
        // CancelledDependenciesError.
        upstream->cancel(c.cancellation);
        downstream->waitUntilFinished();  // while the upstream still runs
        EXPECT_FALSE(upstream->isFinished());
        EXPECT_EQ(downstream->executions.load(), 0);
        ASSERT_TRUE(downstream->error());
        if (c.carriesError) {
            const auto* cancelled = downstream->error()->as<CancelledDependencyError>();
            ASSERT_NE(cancelled, nullptr);
            EXPECT_EQ(testErrorNumber(cancelled->underlying()), 3);
        } else {
            EXPECT_TRUE(downstream->error()->is<CancelledDependenciesError>());
        }
        // The still-running upstream is completed so that nothing stays alive for TearDown.
        upstream->complete();
        upstream->waitUntilFinished();
    }
}

TEST_F(ResultInjectionTest, AReleasedDownstreamIsLeftAlone) {
    auto upstream = std::make_shared<IntProducer>(PendingResult<int>::ready(Result<int>::success(1)), std::nullopt);
    {
        auto downstream = std::make_shared<IntConsumer>();
        // The downstream is released before the upstream runs. The upstream must still finish
        // without error, and TearDown expects the downstream freed.
        injectResult(upstream, downstream);
    }
    queue.addOperation(upstream);
    upstream->waitUntilFinished();
    EXPECT_FALSE(upstream->error().has_value());
}

TEST_F(ResultInjectionTest, OutputBindingCopiesPendingAndReadyOutputs) {
    struct Case {
        const char* name;
        PendingResult<int> output;
    };
    const std::vector<Case> cases = {
        {"pending", PendingResult<int>::pending()},
        {"ready success", PendingResult<int>::ready(Result<int>::success(7))},
        {"ready failure", PendingResult<int>::ready(Result<int>::failure(TestError(6)))},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto producer = std::make_shared<IntProducer>(c.output, std::nullopt);
        auto group = std::make_shared<OutputGroup>(std::vector<std::shared_ptr<Operation>>{producer});
        group->setOutput(PendingResult<int>::ready(Result<int>::success(-1)));  // overwritten, pending included
        // Every kind of output, pending included, replaces the preset success of -1 when the
        // producer finishes.
        bindOutput(producer, group);
        queue.addOperation(group);
        group->waitUntilFinished();
        auto bound = group->output();
        EXPECT_EQ(bound.isPending(), c.output.isPending());
        if (c.output.isReady()) {
            EXPECT_EQ(bound.value()->isSuccess(), c.output.value()->isSuccess());
            EXPECT_EQ(readyValue(bound), readyValue(c.output));
            EXPECT_EQ(testErrorNumber(bound.value()->error()), testErrorNumber(c.output.value()->error()));
        }
    }
}

TEST_F(ResultInjectionTest, ABoundOutputIsInPlaceWhenTheParentHookRuns) {
    // Bound in the group's own constructor, from a grandchild two levels down.
    class Outer : public OutputGroup {
    public:
        explicit Outer(const std::shared_ptr<IntProducer>& grandchild)
            : OutputGroup({std::make_shared<GroupOperation>(std::vector<std::shared_ptr<Operation>>{grandchild})}) {
            // Binds through *this inside the constructor, before any shared_ptr owns the group,
            // from a grandchild nested in an inner group.
            bindOutput(grandchild, *this);
        }
    };
    auto grandchild = std::make_shared<IntProducer>(PendingResult<int>::ready(Result<int>::success(11)), std::nullopt);
    auto outer = std::make_shared<Outer>(grandchild);
    std::atomic<int> seenInHook{0};
    // Records what the outer group holds when its direct child reports. Expecting 11 means the
    // grandchild's output was copied before that hook ran.
    outer->onChild = [&](OutputGroup& self, const std::shared_ptr<Operation>&) { seenInHook = readyValue(self.output()); };
    queue.addOperation(outer);
    outer->waitUntilFinished();
    EXPECT_EQ(seenInHook.load(), 11);
    EXPECT_EQ(readyValue(outer->output()), 11);
}

TEST_F(ResultInjectionTest, ABindingToAReleasedReceiverCopiesNothing) {
    auto producer = std::make_shared<IntProducer>(PendingResult<int>::ready(Result<int>::success(3)), std::nullopt);
    {
        auto receiver = std::make_shared<OutputGroup>();
        // The receiver is released before the producer runs. The producer must still finish
        // without error, and no copy is made.
        bindOutput(producer, receiver);
    }
    queue.addOperation(producer);
    producer->waitUntilFinished();
    EXPECT_FALSE(producer->error().has_value());
}

TEST_F(ResultInjectionTest, SlotsReadAndWrittenFromManyThreadsAreNeverTorn) {
    LockedSlot<PendingResult<std::string>> slot;
    const std::string a(1000, 'a');
    const std::string b(1000, 'b');
    std::atomic<bool> torn{false};
    std::vector<std::thread> threads;
    // Even-numbered threads write and odd-numbered threads read, two of each. Each writer
    // alternates between two 1000-character strings.
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 2000; ++i) {
                if (t % 2 == 0) {
                    slot.set(PendingResult<std::string>::ready(Result<std::string>::success(i % 2 ? a : b)));
                } else {
                    auto value = slot.get();
                    if (value.isReady()) {
                        const std::string& text = *value.value()->value();
                        // A read that matches neither whole string would mean a read overlapped a
                        // write.
                        if (text != a && text != b) torn = true;
                    }
                }
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_FALSE(torn.load());
}

}  // namespace
