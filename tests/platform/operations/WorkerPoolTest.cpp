#include "OperationTestSupport.hpp"

#include "platform/operations/detail/WorkerPool.hpp"

using namespace optest;
using velkora::platform::detail::WorkerPool;

namespace {

// What a worker posts wakes nobody, on the bet that the item posting it ends soon.
// Items that instead wait for what they posted must still see it run, however many they post.
TEST(WorkerPool, ItemsThatWaitForTheirFollowUpsDoNotDeadlock) {
    // Every worker started and asleep: a worker still starting would find the follow-ups anyway.
    Signal warm;
    bool warmed = false;
    WorkerPool::shared().post([&] { warm.notify([&] { warmed = true; }); });
    ASSERT_TRUE(warm.waitUntil([&] { return warmed; }));
    std::this_thread::sleep_for(100ms);

    // More follow-ups than workers too: all but one of them are waiting on the poster.
    const int moreThanWorkers = static_cast<int>(WorkerPool::shared().threadCount()) + 1;
    for (int followUps : {1, 2, moreThanWorkers}) {
        SCOPED_TRACE(followUps);
        Signal signal;
        int ran = 0;
        bool released = false;
        bool sawAll = false;
        WorkerPool::shared().post([&] {
            for (int i = 0; i < followUps; ++i) {
                WorkerPool::shared().post([&] { signal.notify([&] { ++ran; }); });
            }
            sawAll = signal.waitUntil([&] { return ran == followUps; }, 20s);
            signal.notify([&] { released = true; });
        });
        ASSERT_TRUE(signal.waitUntil([&] { return released; }, kHangGuard));
        EXPECT_TRUE(sawAll) << ran << " of " << followUps << " follow-ups ran while their poster waited";
    }
}

// Chains of follow-ups posted from many threads at once all run, each link after the one before.
TEST(WorkerPool, ChainsOfFollowUpsRunInOrder) {
    constexpr int kChains = 16;
    constexpr int kLinks = 500;
    Signal signal;
    std::vector<std::vector<int>> seen(kChains);
    int finished = 0;
    std::function<void(int, int)> link = [&](int chain, int step) {
        seen[chain].push_back(step);  // one link of a chain runs at a time
        if (step + 1 < kLinks) {
            WorkerPool::shared().post([&, chain, step] { link(chain, step + 1); });
        } else {
            signal.notify([&] { ++finished; });
        }
    };
    std::vector<std::thread> starters;
    for (int chain = 0; chain < kChains; ++chain) {
        starters.emplace_back([&, chain] { WorkerPool::shared().post([&, chain] { link(chain, 0); }); });
    }
    for (auto& starter : starters) starter.join();
    ASSERT_TRUE(signal.waitUntil([&] { return finished == kChains; }));
    for (int chain = 0; chain < kChains; ++chain) {
        ASSERT_EQ(seen[chain].size(), static_cast<std::size_t>(kLinks));
        for (int step = 0; step < kLinks; ++step) ASSERT_EQ(seen[chain][step], step);
    }
}

}  // namespace
