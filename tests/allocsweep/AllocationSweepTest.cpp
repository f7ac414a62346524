// Every public call survives the failure of any one allocation on the calling thread: for each
// call, allocation 1, 2, ... fails in turn, each try in a fresh process
// (velkora_allocation_sweep_app), until the call makes fewer allocations than that. Each try
// must end normally, with the call dropped or reported as an error the README names for no
// memory, and the same call working once memory is back.
#include "allocsweep/SweepServices.hpp"
#include "support/ChildProcess.hpp"
#include "support/StubServices.hpp"
#include "support/TempDir.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using velkora::testing::StubReply;
using velkora::testing::StubServices;

TEST(AllocationSweep, EveryPublicCallSurvivesAnyOneFailedAllocationOnItsThread) {
    StubServices services;
    velkora::testing::answerAsOnAGoodDay(services);

    auto names = velkora::testing::listedCalls(VELKORA_ALLOCATION_SWEEP_APP);
    // VELKORA_SWEEP_CALL=<name> sweeps that call alone, when looking into one failure.
    if (const char* only = std::getenv("VELKORA_SWEEP_CALL"); only && *only) names = {only};
    ASSERT_FALSE(names.empty()) << "the sweep app listed no calls";

    // A sweep that never ends is a call whose allocations never stop: fail rather than run on.
    constexpr long kMostAllocations = 20000;
    // One child per processor: more would only slow the tests that run beside the sweep.
    const unsigned kRunners = velkora::testing::sweepRunners();
    std::mutex mutex;
    std::vector<std::string> failures;
    std::vector<std::pair<std::string, long>> points;  // call, allocations it went through
    std::atomic<std::size_t> next{0};
    std::vector<std::thread> runners;
    for (unsigned r = 0; r < kRunners; ++r) {
        runners.emplace_back([&] {
            velkora::testing::TempDir storage;
            for (std::size_t i = next++; i < names.size(); i = next++) {
                const auto& name = names[i];
                long failAt = 1;
                for (; failAt <= kMostAllocations; ++failAt) {
                    const auto outcome = velkora::testing::runProgramWithin(
                        {VELKORA_ALLOCATION_SWEEP_APP, name, std::to_string(failAt), services.hostPort(),
                         StubServices::caFile(), storage.str()},
                        60s);
                    if (outcome.started && !outcome.hung && outcome.exitCode == 10) break;
                    if (!outcome.succeeded()) {
                        std::lock_guard lock(mutex);
                        failures.push_back(name + " with allocation " + std::to_string(failAt) +
                                           " failing: " + outcome.describe());
                        break;
                    }
                }
                std::lock_guard lock(mutex);
                points.emplace_back(name, failAt - 1);
                if (failAt > kMostAllocations) failures.push_back(name + ": more than " +
                                                                  std::to_string(kMostAllocations) + " allocations");
            }
        });
    }
    for (auto& runner : runners) runner.join();

    std::ostringstream figures;
    for (const auto& [name, count] : points) figures << name << "=" << count << " ";
    RecordProperty("allocation_points", figures.str());
    std::printf("allocation points swept: %s\n", figures.str().c_str());
    EXPECT_TRUE(failures.empty()) << failures.size() << " calls failed; each first failure:\n" << [&] {
        std::string all;
        for (const auto& f : failures) all += "  " + f + "\n";
        return all;
    }();
}

}  // namespace
