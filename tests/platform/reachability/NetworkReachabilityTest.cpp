#include "platform/dispatch/DispatchQueue.hpp"
#include "platform/reachability/NetworkReachability.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <new>
#include <thread>
#include <vector>

namespace velkora::testing {
namespace {

using platform::NetworkReachability;
using platform::ReachabilityFlags;

// Waits for one asynchronous answer; records whether it came on the reachability queue.
struct Answer {
    bool reachable = false;
    bool onQueue = false;
};

Answer check(const std::shared_ptr<NetworkReachability>& reachability) {
    auto promise = std::make_shared<std::promise<Answer>>();
    auto future = promise->get_future();
    reachability->checkReachable([promise](bool reachable) {
        promise->set_value(Answer{reachable, NetworkReachability::queue()->isCurrent()});
    });
    if (future.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
        ADD_FAILURE() << "no answer";
        return {};
    }
    return future.get();
}

TEST(NetworkReachabilityTest, LocalNamesAndLiteralsNeedNoNameService) {
    std::atomic<int> lookups{0};
    auto refuse = [&](const std::string&) {
        ++lookups;
        return false;
    };
    for (const char* host :
         {"127.0.0.1", "10.1.2.3", "::1", "[::1]", "2001:db8::1", "localhost", "LOCALHOST.", "api.localhost"}) {
        SCOPED_TRACE(host);
        auto reachability = NetworkReachability::createWithName(host, refuse, std::chrono::seconds(5));
        ASSERT_TRUE(reachability);
        EXPECT_TRUE(NetworkReachability::resolvesLocally(host));
        ReachabilityFlags flags = ReachabilityFlags::none;
        ASSERT_TRUE(reachability->getFlags(flags));
        EXPECT_TRUE(contains(flags, ReachabilityFlags::reachable));
        const auto answer = check(reachability);
        EXPECT_TRUE(answer.reachable);
        EXPECT_TRUE(answer.onQueue);
    }
    EXPECT_EQ(lookups.load(), 0);
    EXPECT_TRUE(
        contains(ReachabilityFlags::reachable | ReachabilityFlags::isLocalAddress, ReachabilityFlags::isLocalAddress));
}

TEST(NetworkReachabilityTest, NamesAreReachableWhenTheyResolve) {
    for (const bool resolves : {true, false}) {
        SCOPED_TRACE(resolves);
        std::vector<std::string> asked;
        std::mutex mutex;
        auto reachability = NetworkReachability::createWithName(
            "api.example.com",
            [&](const std::string& host) {
                std::lock_guard lock(mutex);
                asked.push_back(host);
                return resolves;
            },
            std::chrono::seconds(5));
        EXPECT_FALSE(NetworkReachability::resolvesLocally("api.example.com"));
        ReachabilityFlags flags = ReachabilityFlags::reachable;
        ASSERT_TRUE(reachability->getFlags(flags));  // read, with or without the reachable flag
        EXPECT_EQ(contains(flags, ReachabilityFlags::reachable), resolves);
        EXPECT_EQ(check(reachability).reachable, resolves);
        // Overlapping checks may share one lookup; a later check never reuses a finished answer.
        std::size_t before = 0;
        {
            std::lock_guard lock(mutex);
            before = asked.size();
            EXPECT_GE(before, 1u);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        EXPECT_EQ(check(reachability).reachable, resolves);
        std::lock_guard lock(mutex);
        EXPECT_GT(asked.size(), before);
        for (const auto& host : asked) EXPECT_EQ(host, "api.example.com");
    }
}

TEST(NetworkReachabilityTest, EmptyNameGivesNoReference) {
    EXPECT_FALSE(NetworkReachability::createWithName(""));
    EXPECT_FALSE(NetworkReachability::createWithName(
        "", [](const std::string&) { return true; }, std::chrono::seconds(1)));
}

TEST(NetworkReachabilityTest, QueueIsTheLabelledReachabilityQueue) {
    ASSERT_TRUE(NetworkReachability::queue());
    EXPECT_EQ(NetworkReachability::queue()->label(), "Operations.Reachability");
    EXPECT_EQ(NetworkReachability::queue().get(), NetworkReachability::queue().get());
}

TEST(NetworkReachabilityTest, AStuckNameServiceHoldsNoCheckForLong) {
    std::promise<void> release;
    auto released = release.get_future().share();
    std::atomic<int> lookups{0};
    auto reachability = NetworkReachability::createWithName(
        "stuck.example",
        [&, released](const std::string&) {
            ++lookups;
            released.wait();
            return true;
        },
        std::chrono::milliseconds(200));

    // Overlapping checks share the one stuck resolution and each gives up: not readable.
    std::vector<std::thread> threads;
    std::atomic<int> unreadable{0};
    for (int i = 0; i < 3; ++i) {
        threads.emplace_back([&] {
            ReachabilityFlags flags = ReachabilityFlags::none;
            if (!reachability->getFlags(flags)) ++unreadable;
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(unreadable.load(), 3);
    EXPECT_EQ(lookups.load(), 1);

    // The queue is not held either: a check through it answers (unreachable) and the queue
    // goes on to serve others.
    const auto answer = check(reachability);
    EXPECT_FALSE(answer.reachable);
    EXPECT_TRUE(answer.onQueue);
    EXPECT_TRUE(check(NetworkReachability::createWithName("127.0.0.1")).reachable);

    // Once the lookup ends, a later check asks again (one made while it ends may still share it).
    release.set_value();
    for (int attempt = 0; attempt < 200 && lookups.load() < 2; ++attempt) {
        (void)check(reachability);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(lookups.load(), 2);
    EXPECT_TRUE(check(reachability).reachable);
}

TEST(NetworkReachabilityTest, AResolverOutOfMemorySaysSoAndTheNextCheckAsksAfresh) {
    std::atomic<int> lookups{0};
    auto reachability = NetworkReachability::createWithName(
        "memory.example",
        [&](const std::string&) -> bool {
            if (++lookups == 1) throw std::bad_alloc();
            return true;
        },
        std::chrono::seconds(5));
    // Not an unreachable host: the check could not be made.
    ReachabilityFlags flags = ReachabilityFlags::none;
    EXPECT_THROW(reachability->getFlags(flags), std::bad_alloc);
    ASSERT_TRUE(reachability->getFlags(flags));
    EXPECT_TRUE(contains(flags, ReachabilityFlags::reachable));
    EXPECT_EQ(lookups.load(), 2);
}

TEST(NetworkReachabilityTest, SystemResolverAnswersForAName) {
    // "localhost" is answered without the name service; a name under ".invalid" never resolves.
    EXPECT_TRUE(check(NetworkReachability::createWithName("localhost")).reachable);
    EXPECT_FALSE(check(NetworkReachability::createWithName("no-such-host.invalid")).reachable);
}

}  // namespace
}  // namespace velkora::testing
