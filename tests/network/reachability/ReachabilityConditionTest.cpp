/*
 * Tests the reachability condition. A helper evaluates it and records the result, the thread that
 * answered and whether that thread is on the reachability queue; await waits up to a minute. A
 * probe host that resolves passes on that queue, an unresolvable host fails with the connection
 * error, and a probe URL without a host fails on the evaluating thread. Further tests cover
 * reading the probe URL from settings when none is given, answering concurrent evaluations, and
 * cancelling an operation held back by the condition without running it.
 */
#include "network/NetworkTestSupport.hpp"

#include "model/VelkoraErrorsValue.hpp"
#include "network/VelkoraReachabilityCondition.hpp"
#include "platform/reachability/NetworkReachability.hpp"

#include <thread>

using namespace velkora;
using namespace nettest;

namespace {

// The defaults are what await returns when no answer arrives in time.
struct Evaluation {
    platform::ConditionResult result = platform::ConditionResult::success(false);
    std::thread::id thread;
    bool onReachabilityQueue = false;
};

std::future<Evaluation> evaluate(VelkoraReachabilityCondition& condition) {
    auto promise = std::make_shared<std::promise<Evaluation>>();
    auto future = promise->get_future();
    condition.evaluate(nullptr, [promise](platform::ConditionResult result) {
        // The thread and the queue flag are taken when the callback runs. A second call would make
        // set_value throw, so a double answer does not pass silently.
        promise->set_value(Evaluation{std::move(result), std::this_thread::get_id(),
                                      platform::NetworkReachability::queue()->isCurrent()});
    });
    return future;
}

Evaluation await(std::future<Evaluation> future) {
    // On timeout a non-fatal failure is added and the default Evaluation is returned, whose result
    // is not a connection error.
    if (future.wait_for(60s) != std::future_status::ready) {
        ADD_FAILURE() << "no answer";
        return {};
    }
    return future.get();
}

// True only for a failure whose error is the VelkoraErrors connection case.
bool isConnectionError(const platform::ConditionResult& result) {
    if (!result.isFailure()) return false;
    auto kind = asVelkoraErrors(*result.error());
    return kind && kind->kind() == VelkoraErrors::Case::connection;
}

}  // namespace

TEST(ReachabilityCondition, AReachableProbeHostPassesOnTheReachabilityQueue) {
    // Covers a name, an IPv4 literal with a port and a bracketed IPv6 literal.
    for (const char* url : {"https://localhost/", "https://127.0.0.1:9/", "https://[::1]/"}) {
        SCOPED_TRACE(url);
        VelkoraReachabilityCondition condition(url);
        const auto answer = await(evaluate(condition));
        ASSERT_TRUE(answer.result.isSuccess());
        EXPECT_TRUE(*answer.result.value());
        EXPECT_TRUE(answer.onReachabilityQueue);
    }
}

TEST(ReachabilityCondition, AHostThatDoesNotResolveFailsWithTheConnectionError) {
    VelkoraReachabilityCondition condition(std::string("https://no-such-host.invalid/"));
    const auto answer = await(evaluate(condition));
    EXPECT_TRUE(isConnectionError(answer.result));
    // The default conversion: the kind's position.
    EXPECT_EQ(answer.result.error()->bridged(), NSError("Velkora.VelkoraErrors", 4));
}

TEST(ReachabilityCondition, AProbeWithoutHostFailsAtOnceOnTheEvaluatingThread) {
    for (const char* url : {"file:///probe", "not a url"}) {
        SCOPED_TRACE(url);
        VelkoraReachabilityCondition condition(url);
        const auto answer = await(evaluate(condition));
        EXPECT_TRUE(isConnectionError(answer.result));
        // Matching the test's own thread id shows the answer was given inside evaluate, before it
        // returned.
        EXPECT_EQ(answer.thread, std::this_thread::get_id());
    }
}

TEST(ReachabilityCondition, TheProbeURLIsASetting) {
    velkora::testing::ScopedSettings settings;
    settings.update([](VelkoraSettings& s) { s.reachabilityProbeURL = "https://localhost:8443/health"; });
    // Built without a URL, the condition reads reachabilityProbeURL, and host() exposes the host
    // parsed from it.
    VelkoraReachabilityCondition condition;
    ASSERT_TRUE(condition.host());
    EXPECT_EQ(condition.host()->host(), "localhost");
    EXPECT_TRUE(await(evaluate(condition)).result.isSuccess());
}

// Eight threads evaluate the same condition at once, and their futures are collected under a
// mutex; each must receive a successful answer.
TEST(ReachabilityCondition, ChecksOfManyOperationsAreEachAnsweredOnce) {
    VelkoraReachabilityCondition condition(std::string("https://localhost/"));
    std::vector<std::future<Evaluation>> answers;
    std::vector<std::thread> threads;
    std::mutex mutex;
    for (int i = 0; i < 8; ++i) {
        threads.emplace_back([&] {
            auto future = evaluate(condition);
            std::lock_guard lock(mutex);
            answers.push_back(std::move(future));
        });
    }
    for (auto& thread : threads) thread.join();
    for (auto& answer : answers) EXPECT_TRUE(await(std::move(answer)).result.isSuccess());
}

// When the condition fails, the operation is cancelled, its block never runs and the run's error
// is the connection case.
TEST(ReachabilityCondition, AnOperationHeldBackByItSendsNothingAndCarriesTheError) {
    std::atomic<bool> ran{false};
    auto operation = platform::BlockOperation::make([&] { ran = true; });
    operation->addCondition(std::make_shared<VelkoraReachabilityCondition>(std::string("file:///probe")));
    const auto end = run(operation);
    EXPECT_FALSE(ran.load());
    EXPECT_TRUE(operation->isCancelled());
    ASSERT_TRUE(end.error);
    auto kind = asVelkoraErrors(*end.error);
    ASSERT_TRUE(kind);
    EXPECT_EQ(kind->kind(), VelkoraErrors::Case::connection);
}
