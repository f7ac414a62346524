/*
 * Checks that operations with mutually exclusive conditions never execute together when they share
 * a category, while operations with different categories may overlap. Each ExclusiveWork adds its
 * categories to a shared Occupancy when execute begins and removes them before it finishes, so
 * Occupancy's peak shows the most holders of a category ever seen at once; a peak of 1 means no
 * overlap. The ManualOperation tests hold an operation in execute until complete is called. Short
 * eventually waits then show that a conflicting operation has not started in the meantime.
 */
#include "OperationTestSupport.hpp"

#include <map>
#include <random>

using namespace optest;

namespace {

/// Tracks how many operations hold each category while they execute.
struct Occupancy {
    // Guards both maps, because enter and leave may run on different worker threads at the same
    // time.
    std::mutex mutex;
    std::map<std::string, int> active;
    std::map<std::string, int> peak;

    void enter(const std::vector<std::string>& categories) {
        std::lock_guard lock(mutex);
        // Increments the active count first and keeps it as the peak if it is higher; a second
        // holder of "test.A" would make active and peak 2. Missing keys start at zero through
        // operator[].
        for (const auto& c : categories) peak[c] = std::max(peak[c], ++active[c]);
    }
    void leave(const std::vector<std::string>& categories) {
        std::lock_guard lock(mutex);
        for (const auto& c : categories) --active[c];
    }
};

/// Holds its categories while it executes for a short while, then finishes.
class ExclusiveWork : public Operation {
public:
    // With oneConditionForAll, a single MutuallyExclusive carries every category, so categories
    // must not be empty because front() is read; otherwise each category gets its own condition.
    ExclusiveWork(Occupancy& occupancy, std::vector<std::string> categories, bool oneConditionForAll)
        : occupancy_(occupancy), categories_(std::move(categories)) {
        // Counted so the fixture's TearDown can wait until every operation has been destroyed.
        ++liveOperations();
        if (oneConditionForAll) {
            auto condition = std::make_shared<MutuallyExclusive>(categories_.front());
            for (std::size_t i = 1; i < categories_.size(); ++i) condition->addToMutuallyExclusiveCategories(categories_[i]);
            addCondition(condition);
        } else {
            for (const auto& category : categories_) addCondition(std::make_shared<MutuallyExclusive>(category));
        }
    }
    ~ExclusiveWork() override { --liveOperations(); }

protected:
    void execute() override {
        // Enter comes before the pause and leave before finish, so the counted span lies inside
        // the time the categories are held.
        occupancy_.enter(categories_);
        std::this_thread::sleep_for(200us);  // give an overlapping operation the chance to show
        occupancy_.leave(categories_);
        finish();
    }

private:
    Occupancy& occupancy_;
    std::vector<std::string> categories_;
};

class MutualExclusionTest : public ::testing::Test {
protected:
    // Waits, up to eventually's default limit, until the live-operation count is back to zero, so
    // an operation kept alive after its test fails here.
    void TearDown() override { EXPECT_TRUE(eventually([] { return liveOperations().load() == 0; })); }
    OperationQueue queue;
};

TEST_F(MutualExclusionTest, TwoOperationsOfOneCategoryNeverOverlap) {
    Occupancy occupancy;
    std::vector<std::shared_ptr<Operation>> operations;
    for (int i = 0; i < 60; ++i) {
        operations.push_back(std::make_shared<ExclusiveWork>(occupancy, std::vector<std::string>{"test.single"}, true));
    }
    // From several threads at once, as callers of the library would.
    std::vector<std::thread> adders;
    for (int t = 0; t < 4; ++t) {
        adders.emplace_back([&, t] {
            // Thread t adds every fourth operation starting at index t, so the four threads
            // together add each of the 60 exactly once, with their calls interleaved on one queue.
            for (std::size_t i = t; i < operations.size(); i += 4) queue.addOperation(operations[i]);
        });
    }
    for (auto& adder : adders) adder.join();
    for (auto& operation : operations) operation->waitUntilFinished();
    // A peak above 1 would mean two operations of this category executed at once.
    EXPECT_EQ(occupancy.peak["test.single"], 1);
}

TEST_F(MutualExclusionTest, AnOperationHoldingTwoCategoriesExcludesBoth) {
    Occupancy occupancy;
    // A fixed seed gives the same mix of categories and condition forms on every run.
    std::mt19937 random(42);
    std::vector<std::shared_ptr<Operation>> operations;
    // Both orders of the two-category kind are used, so a holder of both must exclude single
    // holders whichever order it lists them in.
    const std::vector<std::vector<std::string>> kinds = {{"test.A"}, {"test.B"}, {"test.A", "test.B"}, {"test.B", "test.A"}};
    for (int i = 0; i < 120; ++i) {
        const auto& categories = kinds[random() % kinds.size()];
        // random() % 2 decides, per operation, whether its categories share one condition or get
        // one condition each.
        operations.push_back(std::make_shared<ExclusiveWork>(occupancy, categories, random() % 2 == 0));
    }
    queue.addOperations(operations);
    for (auto& operation : operations) operation->waitUntilFinished();
    EXPECT_EQ(occupancy.peak["test.A"], 1);
    EXPECT_EQ(occupancy.peak["test.B"], 1);
}

TEST_F(MutualExclusionTest, DifferentCategoriesRunTogetherButNotWithOneHoldingBoth) {
    auto onlyA = std::make_shared<ManualOperation>();
    auto onlyB = std::make_shared<ManualOperation>();
    auto both = std::make_shared<ManualOperation>();
    onlyA->addCondition(std::make_shared<MutuallyExclusive>("test.pair.A"));
    onlyB->addCondition(std::make_shared<MutuallyExclusive>("test.pair.B"));
    both->addCondition(std::make_shared<MutuallyExclusive>("test.pair.A"));
    both->addCondition(std::make_shared<MutuallyExclusive>("test.pair.B"));

    queue.addOperation(onlyA);
    ASSERT_TRUE(onlyA->waitUntilExecuting());
    queue.addOperation(onlyB);
    ASSERT_TRUE(onlyB->waitUntilExecuting());  // B is free although A is taken
    queue.addOperation(both);
    // eventually returns false when its predicate stays false for the whole 20ms, so this expects
    // both not to start while A and B are held.
    EXPECT_FALSE(eventually([&] { return both->executions() > 0; }, 20ms));

    onlyA->complete();
    onlyA->waitUntilFinished();
    EXPECT_FALSE(eventually([&] { return both->executions() > 0; }, 20ms));  // B still taken
    onlyB->complete();
    // Both categories are now free, so both can finally start.
    ASSERT_TRUE(both->waitUntilExecuting());
    both->complete();
    both->waitUntilFinished();
}

TEST_F(MutualExclusionTest, TheDefaultCategoryOfAClassIsSharedByAllItsOperations) {
    struct KindOne {};
    struct KindTwo {};
    // category<T>() must give the same value on each call for one type and different values for
    // different types.
    EXPECT_EQ(MutuallyExclusive::category<KindOne>(), MutuallyExclusive::category<KindOne>());
    EXPECT_NE(MutuallyExclusive::category<KindOne>(), MutuallyExclusive::category<KindTwo>());

    auto first = std::make_shared<ManualOperation>();
    auto second = std::make_shared<ManualOperation>();
    // Both conditions come from forType<KindOne>(), so first and second share one category.
    first->addCondition(MutuallyExclusive::forType<KindOne>());
    second->addCondition(MutuallyExclusive::forType<KindOne>());
    queue.addOperation(first);
    ASSERT_TRUE(first->waitUntilExecuting());
    queue.addOperation(second);
    EXPECT_FALSE(eventually([&] { return second->executions() > 0; }, 50ms));
    first->complete();
    ASSERT_TRUE(second->waitUntilExecuting());
    second->complete();
    second->waitUntilFinished();
}

TEST_F(MutualExclusionTest, ACancelledWaiterFinishesAndLeavesTheCategoryToTheNext) {
    auto holder = std::make_shared<ManualOperation>();
    auto cancelled = std::make_shared<ManualOperation>();
    auto next = std::make_shared<ManualOperation>();
    for (const auto& operation : {holder, cancelled, next}) {
        operation->addCondition(std::make_shared<MutuallyExclusive>("test.cancelled"));
    }
    queue.addOperation(holder);
    ASSERT_TRUE(holder->waitUntilExecuting());
    queue.addOperation(cancelled);
    queue.addOperation(next);
    // The waiter is cancelled while the holder still runs and still holds the category.
    cancelled->cancel(TestError(1));
    cancelled->waitUntilFinished();  // without waiting for the holder
    EXPECT_EQ(cancelled->executions(), 0);
    // Finishing the cancelled waiter must leave the holder untouched and still running.
    EXPECT_FALSE(holder->isFinished());

    holder->complete();
    // next starts once the holder completes, so the cancelled waiter never kept the category.
    ASSERT_TRUE(next->waitUntilExecuting());
    next->complete();
    next->waitUntilFinished();
}

}  // namespace
