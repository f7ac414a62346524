/*
 * Stress-tests two operation queues. Eight producer threads queue leaf StressOperations and
 * StressGroups with random categories, dependencies, conditions, endings and cancels, while a
 * canceller thread cancels registered operations. Each finish observer counts into Shared under
 * its Signal, and the test waits until finished reaches created; on timeout it groups the stuck
 * operations by state. It then checks that every Tracking finished exactly once and executed at
 * most once, that no category had two holders at once, that no test operation is still alive, and
 * that both queues are empty.
 */
#include "OperationTestSupport.hpp"

#include "platform/dispatch/DispatchQueue.hpp"

#include <array>
#include <map>
#include <random>

using namespace optest;

namespace {

constexpr int kThreads = 8;
// 8 × 1250 gives 10,000 top-level operations; each group adds 1 to 3 tracked children, so created
// ends higher.
constexpr int kOperationsPerThread = 1250;  // 10,000 in all, plus the children of groups
constexpr int kCategories = 4;

/// What the test keeps of each operation, so the operation itself can go once it finished.
struct Tracking {
    // Counted by the did-finish observer; the test requires exactly 1.
    std::atomic<int> finishes{0};
    // Counted in execute(); the check accepts 0 (for example after a cancel) but fails on more
    // than 1.
    std::atomic<int> executions{0};
};

struct Shared {
    std::atomic<int> created{0};
    std::atomic<int> finished{0};
    // Set when an occupancy counter passes 1, that is, when two operations held one category at
    // the same time.
    std::atomic<bool> categoryOverlap{false};
    std::array<std::atomic<int>, kCategories> occupancy{};
    Signal signal;
    // Picked by identifier() % 2, so a `later` ending finishes on another thread than the one that
    // executed it.
    std::vector<std::shared_ptr<DispatchQueue>> finishers{std::make_shared<DispatchQueue>("test.stress.finisher.0"),
                                                          std::make_shared<DispatchQueue>("test.stress.finisher.1")};
};

class StressOperation : public Operation {
public:
    enum class Ending { now, later, withError };

    StressOperation(Shared& shared, std::shared_ptr<Tracking> tracking, std::vector<int> categories, Ending ending)
        : shared_(shared), tracking_(std::move(tracking)), categories_(std::move(categories)), ending_(ending) {
        // Incremented here and decremented in the destructor; the test expects 0 once everything
        // finished, so an operation still referenced afterwards shows up.
        ++liveOperations();
        for (int category : categories_) {
            // Every operation with the same category gets a condition with the same name, so they
            // should never execute together.
            addCondition(std::make_shared<MutuallyExclusive>("test.stress." + std::to_string(category)));
        }
    }
    ~StressOperation() override { --liveOperations(); }

protected:
    void execute() override {
        ++tracking_->executions;
        for (int category : categories_) {
            // Incrementing before the comparison means a second concurrent holder reads 2 and sets
            // the flag.
            if (++shared_.occupancy[category] > 1) shared_.categoryOverlap = true;
        }
        switch (ending_) {
            case Ending::now: end(std::nullopt); break;
            // The code comes from identifier(): for example, identifier 1234 gives TestError(34).
            case Ending::withError: end(TestError(static_cast<int>(identifier() % 100))); break;
            case Ending::later: {
                // The capture keeps the operation alive until the finisher queue calls end, even
                // if every queue has released it.
                auto self = std::static_pointer_cast<StressOperation>(shared_from_this());
                shared_.finishers[identifier() % 2]->async([self] { self->end(std::nullopt); });
                break;
            }
        }
    }

private:
    void end(std::optional<Error> error) {
        // Occupancy drops before finish, so a holder started after this finish never counts this
        // one.
        for (int category : categories_) --shared_.occupancy[category];
        finish(std::move(error));
    }

    Shared& shared_;
    std::shared_ptr<Tracking> tracking_;
    std::vector<int> categories_;
    Ending ending_;
};

class StressGroup : public GroupOperation {
public:
    StressGroup() { ++liveOperations(); }
    ~StressGroup() override { --liveOperations(); }
};

TEST(OperationStress, TenThousandOperationsFromEightThreadsAllFinishExactlyOnce) {
    Shared shared;
    OperationQueue limited;  // like the library's shared queue: a serial dispatch queue and 20 at once
    limited.setUnderlyingQueue(std::make_shared<DispatchQueue>("test.stress.queue"));
    limited.setMaxConcurrentOperationCount(20);
    OperationQueue open;

    std::mutex registryMutex;
    std::vector<std::weak_ptr<Operation>> registry;  // top-level operations, for dependencies and cancels
    std::mutex trackingMutex;
    std::vector<std::shared_ptr<Tracking>> trackings;
    std::atomic<bool> producing{true};

    auto track = [&](Operation& operation, std::shared_ptr<Tracking> tracking) {
        // The tracking is captured by value, so it outlives the operation; notify changes finished
        // under the signal so waitUntil sees it.
        operation.addDidFinishObserver([tracking, &shared](const std::shared_ptr<Operation>&, const std::optional<Error>&) {
            ++tracking->finishes;
            shared.signal.notify([&] { ++shared.finished; });
        });
        ++shared.created;
        std::lock_guard lock(trackingMutex);
        trackings.push_back(std::move(tracking));
    };
    auto makeLeaf = [&](std::mt19937& random, bool mayHoldCategories) {
        std::vector<int> categories;
        // One in five eligible leaves gets a category; a third of those also get a second one if
        // it differs, e.g. 1 and 3.
        if (mayHoldCategories && random() % 5 == 0) {
            categories.push_back(static_cast<int>(random() % kCategories));
            const int second = static_cast<int>(random() % kCategories);
            if (random() % 3 == 0 && second != categories.front()) categories.push_back(second);
        }
        auto tracking = std::make_shared<Tracking>();
        // The values 0, 1 and 2 follow the enum order: now, later, withError.
        const auto ending = static_cast<StressOperation::Ending>(random() % 3);
        auto operation = std::make_shared<StressOperation>(shared, tracking, categories, ending);
        track(*operation, tracking);
        return operation;
    };

    auto produce = [&](int thread) {
        // The seed depends only on the thread, so each thread's sequence of choices repeats
        // between runs; only the interleaving varies.
        std::mt19937 random(1000 + thread);
        for (int i = 0; i < kOperationsPerThread; ++i) {
            std::shared_ptr<Operation> operation;
            if (random() % 8 == 0) {
                auto group = std::make_shared<StressGroup>();
                // The name matches the leaves' category 0, so groups contend with leaves, while
                // children (made without categories) never wait on their own group's category.
                if (random() % 4 == 0) group->addCondition(std::make_shared<MutuallyExclusive>("test.stress.0"));
                const int children = 1 + static_cast<int>(random() % 3);
                std::vector<std::shared_ptr<Operation>> made;
                for (int c = 0; c < children; ++c) {
                    auto child = makeLeaf(random, false);
                    // A child depends only on an earlier sibling, so the children cannot form a
                    // cycle.
                    if (!made.empty() && random() % 2 == 0) child->addDependency(made[random() % made.size()]);
                    made.push_back(child);
                    group->addChild(child);
                }
                track(*group, std::make_shared<Tracking>());
                operation = group;
            } else {
                operation = makeLeaf(random, true);
            }
            // Dependencies on earlier operations, of any thread, finished or not.
            const int dependencies = random() % 3 == 0 ? 1 + static_cast<int>(random() % 2) : 0;
            std::vector<std::shared_ptr<Operation>> picked;
            {
                std::lock_guard lock(registryMutex);
                // Only already registered operations can be picked, so top-level dependencies form
                // no cycle; expired entries are skipped, which can leave fewer picks.
                for (int d = 0; d < dependencies && !registry.empty(); ++d) {
                    if (auto dependency = registry[random() % registry.size()].lock()) picked.push_back(dependency);
                }
                // The operation is registered before it is queued, so the canceller can hit it
                // even before addOperation.
                registry.push_back(operation);
            }
            for (auto& dependency : picked) operation->addDependency(dependency);
            if (random() % 10 == 0) operation->addCondition(std::make_shared<NoFailedDependenciesCondition>());
            if (random() % 25 == 0) operation->cancel(TestError(1));  // before it is queued
            (random() % 2 == 0 ? limited : open).addOperation(operation);
            if (random() % 25 == 0) operation->cancel();  // right after
        }
    };

    // Cancels operations at random moments while they are produced and run.
    std::thread canceller([&] {
        std::mt19937 random(7);
        while (producing) {
            std::shared_ptr<Operation> victim;
            {
                std::lock_guard lock(registryMutex);
                if (!registry.empty()) victim = registry[random() % registry.size()].lock();
            }
            if (victim) {
                if (random() % 2 == 0) {
                    victim->cancel(TestError(2));
                } else {
                    victim->cancel();
                }
            }
            // A short pause between cancels spreads them over the whole production and run.
            std::this_thread::sleep_for(200us);
        }
    });

    std::vector<std::thread> producers;
    for (int t = 0; t < kThreads; ++t) producers.emplace_back(produce, t);
    for (auto& producer : producers) producer.join();
    // Set only after every producer joined, so cancels cover all of production.
    producing = false;
    canceller.join();

    const int created = shared.created.load();
    EXPECT_GE(created, kThreads * kOperationsPerThread);
    // created is read after production ended, so the target no longer grows.
    const bool allFinished = shared.signal.waitUntil([&] { return shared.finished.load() >= created; }, 60s);
    if (!allFinished) {
        // Say where the stuck operations are, to tell a deadlock of categories, slots or dependencies apart.
        std::map<std::string, int> stuck;
        std::lock_guard lock(registryMutex);
        for (const auto& weak : registry) {
            auto operation = weak.lock();
            if (!operation || operation->isFinished()) continue;
            int unfinishedDependencies = 0;
            for (const auto& outcome : operation->dependencyOutcomes()) unfinishedDependencies += outcome.finished ? 0 : 1;
            // Stuck operations are grouped by state, cancel flag, pending dependencies and class,
            // so a count per kind tells categories, slots and dependencies apart.
            std::string key = "state " + std::to_string(static_cast<int>(operation->state())) +
                              (operation->isCancelled() ? " cancelled" : "") +
                              (unfinishedDependencies ? " waiting for dependencies" : "") + " " + operation->className();
            ++stuck[key];
        }
        for (const auto& [key, count] : stuck) ADD_FAILURE() << count << " stuck: " << key;
    }
    ASSERT_TRUE(allFinished) << "deadlock: " << shared.finished.load() << " of " << created << " finished";

    {
        std::lock_guard lock(trackingMutex);
        // track() pushes one Tracking for each increment of created, so the sizes must match.
        ASSERT_EQ(static_cast<int>(trackings.size()), created);
        int wrong = 0;
        for (const auto& tracking : trackings) {
            if (tracking->finishes.load() != 1 || tracking->executions.load() > 1) ++wrong;
        }
        EXPECT_EQ(wrong, 0) << "operations that did not finish exactly once or executed twice";
    }
    EXPECT_FALSE(shared.categoryOverlap.load());
    // Waits rather than asserting at once: queues and observers may still hold references briefly
    // after the last finish is counted.
    EXPECT_TRUE(eventually([] { return liveOperations().load() == 0; }))
        << liveOperations().load() << " operations still alive after all finished";
    EXPECT_TRUE(eventually([&] { return limited.operationCount() == 0 && open.operationCount() == 0; }));
}

}  // namespace
