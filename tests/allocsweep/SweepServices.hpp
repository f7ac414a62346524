#pragma once

// What the sweeps' drivers share: the calls a sweep app lists, the services' replies, and the
// running of a sweep's children.
#include "support/ChildProcess.hpp"
#include "support/StubServices.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace velkora::testing {

/// The calls that `app --list` names, one per line.
inline std::vector<std::string> listedCalls(const std::string& app) {
    std::vector<std::string> names;
    std::unique_ptr<FILE, int (*)(FILE*)> list(popen((app + " --list").c_str(), "r"), pclose);
    char line[256];
    while (list && std::fgets(line, sizeof line, list.get()) != nullptr) {
        std::string name(line);
        while (!name.empty() && (name.back() == '\n' || name.back() == '\r')) name.pop_back();
        if (!name.empty()) names.push_back(name);
    }
    return names;
}

/// How many children a sweep runs at once.
inline unsigned sweepRunners() { return std::max(2u, std::thread::hardware_concurrency()); }

/// Every service answers as on a good day: the calls the sweeps make succeed when nothing fails.
inline void answerAsOnAGoodDay(StubServices& services) {
    services.reply("/velkora/v1/config", StubReply::json(200, R"({"trackSessionPercent": 100})"));
    services.reply("/connectV1", StubReply::json(200, R"([{"engagement": {"id": "eng-7", "operationId": "op-1"},
        "variant": {"name": "B", "isControl": false, "isEngagementVisible": true},
        "operation": {"id": "op-1", "name": "Spring"}}])"));
    services.reply("/getIncentiveV1", StubReply::json(200, R"({"expirationDate": 1700000000000, "incentiveId": 42})"));
    services.reply("/reporting/put/v3", StubReply::json(200, R"({"status": 1})"));
    services.reply("/velkora/v1/collect", StubReply::json(200, "{}"));
}

/// Where a call's points are sliced across `count` children: slice k takes k, k + stride, ...
/// VELKORA_SWEEP_POINT=<n> tries that point alone, when looking into one failure.
struct SweepSlices {
    std::vector<long> firsts;
    long stride;
};
inline SweepSlices sweepSlices(long count) {
    if (const char* point = std::getenv("VELKORA_SWEEP_POINT"); point && *point) {
        return {{std::atol(point)}, 1L << 40};
    }
    SweepSlices slices{{}, count};
    for (long k = 1; k <= count; ++k) slices.firsts.push_back(k);
    return slices;
}

/// The calls a sweep app lists, or the one VELKORA_SWEEP_CALL names, when looking into one failure.
inline std::vector<std::string> sweptCalls(std::vector<std::string> names) {
    if (const char* only = std::getenv("VELKORA_SWEEP_CALL"); only && *only) return {only};
    return names;
}

/// One child of a sweep: the program and its arguments, what its points count towards, and how
/// a failure names it.
struct SweepJob {
    std::vector<std::string> arguments;
    std::string call;
    std::string label;
};

struct SweepResults {
    std::vector<std::string> failures;   // each failing child's label and what it said
    std::map<std::string, long> points;  // call, the most points (allocations) any of its children saw
};

/// Runs the jobs, sweepRunners() at a time, each child within `limit`; a child succeeds when it
/// exits with 0, saying "points N" last. VELKORA_SWEEP_VERBOSE=1 prints what every child said.
inline SweepResults runSweep(const std::vector<SweepJob>& jobs, std::chrono::milliseconds limit) {
    SweepResults results;
    std::mutex mutex;
    std::atomic<std::size_t> next{0};
    std::vector<std::thread> runners;
    for (unsigned r = 0; r < sweepRunners(); ++r) {
        runners.emplace_back([&] {
            for (std::size_t i = next++; i < jobs.size(); i = next++) {
                const auto& job = jobs[i];
                const auto outcome = runProgramWithin(job.arguments, limit);
                std::lock_guard lock(mutex);
                if (const char* verbose = std::getenv("VELKORA_SWEEP_VERBOSE"); verbose && *verbose) {
                    std::printf("%s: %s\n", job.label.c_str(), outcome.said.c_str());
                }
                if (const auto at = outcome.said.rfind("points "); outcome.succeeded() && at != std::string::npos) {
                    auto& most = results.points[job.call];
                    most = std::max(most, std::atol(outcome.said.c_str() + at + 7));
                }
                if (!outcome.succeeded()) results.failures.push_back(job.label + ": " + outcome.describe());
            }
        });
    }
    for (auto& runner : runners) runner.join();
    return results;
}

/// "name=points ..." of a sweep's results.
inline std::string pointFigures(const SweepResults& results) {
    std::string figures;
    for (const auto& [name, count] : results.points) figures += name + "=" + std::to_string(count) + " ";
    return figures;
}

/// Every failure of a sweep, a line each.
inline std::string failureLines(const SweepResults& results) {
    std::string all;
    for (const auto& failure : results.failures) all += "  " + failure + "\n";
    return all;
}

}  // namespace velkora::testing
