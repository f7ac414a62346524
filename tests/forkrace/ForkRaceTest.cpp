// An app's first call to the library never hangs when another of its threads forks at the same
// moment. Each try is a fresh process (velkora_fork_race_app), so every try makes the shared
// manager anew while the forks go on. Tries run several at a time: a busy machine preempts a
// thread inside the narrow window where an inverted lock order deadlocks.
#include "support/ChildProcess.hpp"
#include "support/TempDir.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

TEST(ForkRace, TheFirstCallThroughTheCInterfaceNeverHangsAForkingApp) {
    // A try either ends at once or hangs for good; the limit only tells the two apart.
    constexpr auto kLimit = 60s;
    constexpr int kAtOnce = 8;
    constexpr int kTriesEach = 3;
    velkora::testing::TempDir storage;
    for (const char* firstCall : {"set_delegate", "configure_with_delegate"}) {
        std::mutex mutex;
        std::vector<std::string> failures;
        std::vector<std::thread> runners;
        for (int i = 0; i < kAtOnce; ++i) {
            runners.emplace_back([&] {
                for (int run = 0; run < kTriesEach; ++run) {
                    const auto outcome = velkora::testing::runProgramWithin(
                        {VELKORA_FORK_RACE_APP, firstCall, storage.str()}, kLimit);
                    if (outcome.succeeded()) continue;
                    std::lock_guard lock(mutex);
                    failures.push_back(outcome.describe());
                }
            });
        }
        for (auto& runner : runners) runner.join();
        EXPECT_TRUE(failures.empty()) << firstCall << ": " << failures.size() << " of " << kAtOnce * kTriesEach
                                      << " tries failed, the first: " << (failures.empty() ? "" : failures.front());
    }
}

}  // namespace
