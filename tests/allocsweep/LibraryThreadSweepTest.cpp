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

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using velkora::testing::StubReply;
using velkora::testing::StubServices;

TEST(LibraryThreadAllocationSweep, EveryCallReportsOnceWhateverAllocationFailsOnALibraryThread) {
    StubServices services;
    velkora::testing::answerAsOnAGoodDay(services);

    const auto names = velkora::testing::sweptCalls(velkora::testing::listedCalls(VELKORA_LIBRARY_SWEEP_APP));
    ASSERT_FALSE(names.empty()) << "the sweep app listed no calls";

    const auto slices = velkora::testing::sweepSlices(8);
    velkora::testing::TempDir storage;
    std::vector<velkora::testing::SweepJob> jobs;
    for (const auto& name : names) {
        for (const long first : slices.firsts) {
            // Each child keeps its stored values in a folder of its own.
            const auto folder = storage.str() + "/" + name + "-" + std::to_string(first);
            std::filesystem::create_directories(folder);
            jobs.push_back({{VELKORA_LIBRARY_SWEEP_APP, name, std::to_string(first), std::to_string(slices.stride),
                             services.hostPort(), StubServices::caFile(), folder},
                            name,
                            name + " (slice " + std::to_string(first) + ")"});
        }
    }
    const auto results = velkora::testing::runSweep(jobs, 600s);

    const auto figures = velkora::testing::pointFigures(results);
    RecordProperty("allocation_points", figures);
    std::printf("library allocation points swept: %s\n", figures.c_str());
    EXPECT_TRUE(results.failures.empty()) << results.failures.size() << " slices failed; each first failure:\n"
                                          << velkora::testing::failureLines(results);
}

}  // namespace
