// The reachability check that every exchange waits for, with memory running out on the
// library's threads, on the probe host names that real apps have: names that go through the
// system's resolver. Each point fails one allocation of the library's threads during one call's
// life (velkora_library_sweep_app with a probe), and the call must be reported once, promptly,
// and leave the next check working. Online, the probe is this machine's own host name, which
// /etc/hosts lists, and the services refuse connections, so an unfailing call passes its check
// and fails its exchange; offline, the probe does not resolve and the call fails its check. The
// resolver's queue and its table of resolutions in flight change as checks come and go, so each
// call is swept after 1 to 5 warm-up calls, which place the failing check at other positions.
#include "allocsweep/SweepServices.hpp"
#include "platform/reachability/NetworkReachability.hpp"
#include "support/TempDir.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;

// This machine's host name when /etc/hosts lists it, so that it resolves without a network.
std::optional<std::string> hostNameInHostsFile() {
    char name[256] = {};
    if (gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') return std::nullopt;
    const std::string host(name);
    // A name the library answers for itself never reaches the resolver.
    if (velkora::platform::NetworkReachability::resolvesLocally(host)) return std::nullopt;
    auto lower = [](std::string text) {
        for (auto& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return text;
    };
    std::ifstream hosts("/etc/hosts");
    for (std::string line; std::getline(hosts, line);) {
        line = line.substr(0, line.find('#'));
        std::istringstream fields(line);
        std::string address;
        fields >> address;
        for (std::string alias; fields >> alias;) {
            if (lower(alias) == lower(host)) return host;
        }
    }
    return std::nullopt;
}

// Sweeps the calls with the probe in `mode` ("online" or "offline"), after 1 to 5 warm-ups each.
void sweepThroughTheResolver(const std::string& mode, const std::string& probeURL) {
    // A reachability check and the call's start come within its first allocations; past them,
    // the exchange fails in the transport, which the library sweep covers.
    constexpr long kLastPoint = 200;
    const auto names = velkora::testing::sweptCalls({"getIncentive", "trackCopyCoupon"});
    const auto slices = velkora::testing::sweepSlices(4);
    velkora::testing::TempDir storage;
    std::vector<velkora::testing::SweepJob> jobs;
    for (const auto& name : names) {
        for (long warmUps = 1; warmUps <= 5; ++warmUps) {
            for (const long first : slices.firsts) {
                const auto label = name + " " + mode + " after " + std::to_string(warmUps) + " warm-ups (slice " +
                                   std::to_string(first) + ")";
                const auto folder = storage.str() + "/" + std::to_string(jobs.size());
                std::filesystem::create_directories(folder);
                jobs.push_back({{VELKORA_LIBRARY_SWEEP_APP, name, std::to_string(first), std::to_string(slices.stride),
                                 "127.0.0.1:9", "", folder, mode, probeURL, std::to_string(warmUps),
                                 std::to_string(kLastPoint)},
                                name + " " + mode,
                                label});
            }
        }
    }
    const auto results = velkora::testing::runSweep(jobs, 600s);

    const auto figures = velkora::testing::pointFigures(results);
    ::testing::Test::RecordProperty("allocation_points", figures);
    std::printf("reachability allocation points swept (%s): %s\n", mode.c_str(), figures.c_str());
    EXPECT_TRUE(results.failures.empty()) << results.failures.size() << " slices failed; each first failure:\n"
                                          << velkora::testing::failureLines(results);
}

// Each child runs in a network namespace of its own, with only a loopback interface: a machine
// without a network, where the name service answers at once (a real one can be slow to say that
// a name does not resolve, which would hide a check held for good). Loopback port 9 refuses there.
class ReachabilityAllocationSweep : public ::testing::Test {
protected:
    void SetUp() override {
        const auto outcome = velkora::testing::runProgramWithin({VELKORA_LIBRARY_SWEEP_APP, "--isolate"}, 60s);
        if (!outcome.succeeded()) {
            GTEST_SKIP() << "no network namespace can be made here, so no name service answers promptly: "
                         << outcome.describe();
        }
    }
};

TEST_F(ReachabilityAllocationSweep, OfflineEveryCheckFailsPromptlyAndReportsOnce) {
    sweepThroughTheResolver("offline", "https://no-such-probe-host.invalid/");
}

TEST_F(ReachabilityAllocationSweep, OnlineEveryCallReportsOnceAndTheNextCheckPasses) {
    const auto host = hostNameInHostsFile();
    if (!host) {
        GTEST_SKIP() << "this machine's host name is not in /etc/hosts, so no probe name resolves without a "
                        "network here";
    }
    sweepThroughTheResolver("online", "https://" + *host + ":9/");
}

}  // namespace
