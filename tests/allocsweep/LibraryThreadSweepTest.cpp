// Memory running out on the library's own threads: for each call, every allocation that the
// library's threads make during the call's life fails in turn (velkora_library_sweep_app, the
// points sliced across fresh processes). Each point must give the call exactly one report, its
// result or an error the README names for no memory, end no process, hang nothing, leave the
// same call working, and leak nothing.
#include "allocsweep/SweepServices.hpp"
#include "support/ChildProcess.hpp"
#include "support/StubServices.hpp"
#include "support/TempDir.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <map>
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

TEST(LibraryThreadAllocationSweep, EveryCallReportsOnceWhateverAllocationFailsOnALibraryThread) {
    StubServices services;
    velkora::testing::answerAsOnAGoodDay(services);

    auto names = velkora::testing::listedCalls(VELKORA_LIBRARY_SWEEP_APP);
    // VELKORA_SWEEP_CALL=<name> sweeps that call alone, when looking into one failure.
    if (const char* only = std::getenv("VELKORA_SWEEP_CALL"); only && *only) names = {only};
    ASSERT_FALSE(names.empty()) << "the sweep app listed no calls";

    // Each call's points are sliced across this many processes: slice k takes k, k + S, ...
    constexpr long kSlices = 8;
    // One child per processor: more would only slow the tests that run beside the sweep.
    const unsigned kRunners = velkora::testing::sweepRunners();
    struct Job {
        std::string call;
        long first;
    };
    std::vector<Job> jobs;
    long stride = kSlices;
    if (const char* point = std::getenv("VELKORA_SWEEP_POINT"); point && *point) {
        // VELKORA_SWEEP_POINT=<n> tries that point alone, when looking into one failure.
        stride = 1L << 40;
        for (const auto& name : names) jobs.push_back(Job{name, std::atol(point)});
    } else {
        for (const auto& name : names) {
            for (long k = 1; k <= kSlices; ++k) jobs.push_back(Job{name, k});
        }
    }

    std::mutex mutex;
    std::vector<std::string> failures;
    std::map<std::string, long> points;  // call, allocations its life made (the most any slice saw)
    std::atomic<std::size_t> next{0};
    std::vector<std::thread> runners;
    for (unsigned r = 0; r < kRunners; ++r) {
        runners.emplace_back([&] {
            for (std::size_t i = next++; i < jobs.size(); i = next++) {
                const auto& job = jobs[i];
                velkora::testing::TempDir storage;
                const auto outcome = velkora::testing::runProgramWithin(
                    {VELKORA_LIBRARY_SWEEP_APP, job.call, std::to_string(job.first), std::to_string(stride),
                     services.hostPort(), StubServices::caFile(), storage.str()},
                    600s);
                std::lock_guard lock(mutex);
                // VELKORA_SWEEP_VERBOSE=1 shows what every child said, not only a failing one's.
                if (const char* verbose = std::getenv("VELKORA_SWEEP_VERBOSE"); verbose && *verbose) {
                    std::printf("%s (slice %ld): %s\n", job.call.c_str(), job.first, outcome.said.c_str());
                }
                if (const auto at = outcome.said.rfind("points "); outcome.succeeded() && at != std::string::npos) {
                    auto& most = points[job.call];
                    most = std::max(most, std::atol(outcome.said.c_str() + at + 7));
                }
                if (!outcome.succeeded()) {
                    failures.push_back(job.call + " (slice " + std::to_string(job.first) + "): " + outcome.describe());
                }
            }
        });
    }
    for (auto& runner : runners) runner.join();

    std::ostringstream figures;
    for (const auto& [name, count] : points) figures << name << "=" << count << " ";
    RecordProperty("allocation_points", figures.str());
    std::printf("library allocation points swept: %s\n", figures.str().c_str());
    EXPECT_TRUE(failures.empty()) << failures.size() << " slices failed; each first failure:\n" << [&] {
        std::string all;
        for (const auto& f : failures) all += "  " + f + "\n";
        return all;
    }();
}

}  // namespace
