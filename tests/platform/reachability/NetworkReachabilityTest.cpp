#include "platform/dispatch/DispatchQueue.hpp"
#include "platform/dispatch/ForkSafety.hpp"
#include "platform/reachability/NetworkReachability.hpp"
#include "support/Gate.hpp"
#include "support/TestHooks.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <new>
#include <optional>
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

// Sees the moment a resolver thread has given the first answer for a host, and may hold the
// thread there (test builds only), so what it does after the answer cannot decide a result.
class AnswerWatch {
public:
    AnswerWatch(std::string host, bool hold) : state_(std::make_shared<State>()) {
        state_->host = std::move(host);
        state_->hold = hold;
        {
            std::lock_guard lock(currentMutex());
            current() = state_;
        }
        NetworkReachability::setAnswerHookForTests(&AnswerWatch::answered);
    }
    ~AnswerWatch() {
        NetworkReachability::setAnswerHookForTests(nullptr);
        state_->released.open();
        std::lock_guard lock(currentMutex());
        current().reset();
    }
    AnswerWatch(const AnswerWatch&) = delete;
    AnswerWatch& operator=(const AnswerWatch&) = delete;

    static bool available() { return platform::lockOrderChecked(); }
    bool waitForAnswer() { return state_->given.wait(); }

private:
    struct State {
        std::string host;
        bool hold = false;
        std::atomic<bool> seen{false};
        Gate given;
        Gate released;
    };

    static std::mutex& currentMutex() {
        static std::mutex mutex;
        return mutex;
    }
    static std::shared_ptr<State>& current() {
        static std::shared_ptr<State> state;
        return state;
    }
    static void answered(const std::string& host) {
        std::shared_ptr<State> state;
        {
            std::lock_guard lock(currentMutex());
            state = current();
        }
        if (!state || host != state->host || state->seen.exchange(true)) return;
        state->given.open();
        if (state->hold) (void)state->released.wait();
    }

    std::shared_ptr<State> state_;
};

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
        // A check made once the answer is given never reuses it.
        std::size_t before = 0;
        {
            std::lock_guard lock(mutex);
            before = asked.size();
            EXPECT_EQ(before, 2u);
        }
        EXPECT_EQ(check(reachability).reachable, resolves);
        std::lock_guard lock(mutex);
        EXPECT_EQ(asked.size(), before + 1);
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

    // Once the lookup has given its answer, to no one, a later check asks again.
    VELKORA_SKIP_WITHOUT_TEST_HOOKS();
    AnswerWatch watch("stuck.example", false);
    release.set_value();
    ASSERT_TRUE(watch.waitForAnswer());
    EXPECT_TRUE(check(reachability).reachable);
    EXPECT_EQ(lookups.load(), 2);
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
    // The resolver thread that answered is held right after its answer, so the next check
    // cannot lean on anything that thread does later.
    std::optional<AnswerWatch> watch;
    if (AnswerWatch::available()) watch.emplace("memory.example", true);
    // Not an unreachable host: the check could not be made.
    ReachabilityFlags flags = ReachabilityFlags::none;
    EXPECT_THROW(reachability->getFlags(flags), std::bad_alloc);
    if (watch) ASSERT_TRUE(watch->waitForAnswer());
    bool read = false;
    EXPECT_NO_THROW(read = reachability->getFlags(flags)) << "the finished answer was shared";
    EXPECT_TRUE(read);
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
