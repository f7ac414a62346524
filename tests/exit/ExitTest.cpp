// An app that leaves while the library has requests in flight and operations queued neither
// hangs nor crashes. The app (velkora_exiting_app) runs as a child process; this process serves
// it, with services that never answer (the child's requests stay in flight until it is gone) or
// that answer at once (library threads are busy with replies as it leaves), and checks how the
// child ended.
#include "support/StubServices.hpp"
#include "support/TempDir.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

extern char** environ;

namespace {

using namespace std::chrono_literals;
using velkora::testing::StubReply;
using velkora::testing::StubServices;
using Clock = std::chrono::steady_clock;

constexpr auto kDeadline = 20s;

/// A line the child writes to `fd`, or none when it ended or `deadline` passed first.
std::optional<std::string> readLine(int fd, Clock::time_point deadline) {
    std::string line;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        pollfd ready{fd, POLLIN, 0};
        if (left <= 0 || ::poll(&ready, 1, static_cast<int>(left)) <= 0) return std::nullopt;
        char c = 0;
        if (::read(fd, &c, 1) != 1) return std::nullopt;
        if (c == '\n') return line;
        line += c;
    }
}

/// The child's wait status, or none when it has not ended by `deadline`.
std::optional<int> waitUntil(pid_t pid, Clock::time_point deadline) {
    for (;;) {
        int status = 0;
        const pid_t ended = ::waitpid(pid, &status, WNOHANG);
        if (ended == pid) return status;
        if (ended < 0 || Clock::now() > deadline) return std::nullopt;
        std::this_thread::sleep_for(5ms);
    }
}

std::string contents(const std::string& path) {
    std::ifstream file(path);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

struct Mode {
    const char* argument;
    const char* name;
    /// The services answer at once, so library threads are busy with replies as the app leaves;
    /// else they never answer.
    bool answering = false;
};

class ExitingApp : public ::testing::TestWithParam<Mode> {};

TEST_P(ExitingApp, LeavesAtOnceAndCleanlyWithRequestsInFlightAndOperationsQueued) {
    StubServices services;
    services.reply("/velkora/v1/config", StubReply::json(200, R"({"trackSessionPercent":100})"));
    for (const char* path : {"/connectV1", "/getIncentiveV1", "/reporting/put/v3", "/velkora/v1/collect"}) {
        services.reply(path, StubReply::stall());
    }
    if (GetParam().answering) {
        services.reply("/connectV1", StubReply::json(200, R"([{"engagement": {"id": "e", "operationId": "o"},
            "variant": {"name": "B", "isControl": false, "isEngagementVisible": true}}])"));
        services.reply("/getIncentiveV1", StubReply::json(200, R"({"expirationDate": 1700000000000, "incentiveId": 1,
            "currentTier": {"isFirstTier": true, "isLastTier": false, "index": 0, "threshold": 50,
                            "previousThreshold": 0, "maxValue": 10, "minValue": 1, "id": "t0",
                            "discountResult": {"value": 5, "type": 1}}})"));
        services.reply("/reporting/put/v3", StubReply::json(200, "{}"));
        services.reply("/velkora/v1/collect", StubReply::json(200, "{}"));
    }
    velkora::testing::TempDir scratch;
    const std::string storage = scratch.str() + "/storage";
    const std::string errors = scratch.str() + "/stderr.txt";
    std::filesystem::create_directories(storage);

    int input[2];
    int output[2];
    ASSERT_EQ(::pipe2(input, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(output, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, input[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, output[1], STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const std::string app = VELKORA_EXITING_APP;
    const std::string hostPort = services.hostPort();
    std::vector<char*> arguments = {const_cast<char*>(app.c_str()), const_cast<char*>(GetParam().argument),
                                    const_cast<char*>(hostPort.c_str()),
                                    const_cast<char*>(StubServices::caFile().c_str()),
                                    const_cast<char*>(storage.c_str()), nullptr};
    pid_t pid = 0;
    const int spawned = ::posix_spawn(&pid, app.c_str(), &actions, nullptr, arguments.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(input[0]);
    ::close(output[1]);
    ASSERT_EQ(spawned, 0) << std::strerror(spawned);

    // Whatever happens below, the child does not outlive the test.
    struct Reaper {
        pid_t pid;
        int input;
        bool reaped = false;
        ~Reaper() {
            if (input >= 0) ::close(input);
            if (!reaped) {
                ::kill(pid, SIGKILL);
                ::waitpid(pid, nullptr, 0);
            }
        }
    } reaper{pid, input[1]};

    const auto ready = readLine(output[0], Clock::now() + kDeadline);
    ::close(output[0]);
    ASSERT_TRUE(ready.has_value()) << "the app ended or stalled before queueing its calls:\n" << contents(errors);
    // 50 rounds of four calls, behind exchanges that have barely begun: many wait in the queue.
    ASSERT_EQ(ready->rfind("queued ", 0), 0u) << *ready;
    EXPECT_GT(std::stoul(ready->substr(7)), 20u) << *ready;  // more than the queue runs at once
    // Requests made: connect exchanges and statistics uploads. When the services never answer
    // they all stay in flight, and whichever got the few connections to the host first hold
    // them, so only the total is certain.
    const auto inFlightBy = Clock::now() + kDeadline;
    while (services.requests("/connectV1").size() + services.requests("/velkora/v1/collect").size() < 2 &&
           Clock::now() < inFlightBy) {
        std::this_thread::sleep_for(5ms);
    }
    ASSERT_GE(services.requests("/connectV1").size() + services.requests("/velkora/v1/collect").size(), 2u)
        << contents(errors);

    ::signal(SIGPIPE, SIG_IGN);  // a child that is already gone fails the test below, not the test process
    ASSERT_EQ(::write(input[1], "leave\n", 6), 6);
    ::close(std::exchange(reaper.input, -1));
    const auto status = waitUntil(pid, Clock::now() + kDeadline);
    ASSERT_TRUE(status.has_value()) << "the app did not end within " << kDeadline.count() << " s\n" << contents(errors);
    reaper.reaped = true;
    const std::string report = contents(errors);
    EXPECT_TRUE(WIFEXITED(*status)) << "ended by signal " << (WIFSIGNALED(*status) ? strsignal(WTERMSIG(*status)) : "?")
                                    << "\n" << report;
    if (WIFEXITED(*status)) EXPECT_EQ(WEXITSTATUS(*status), 0) << report;
    EXPECT_EQ(report.find("Sanitizer"), std::string::npos) << report;
    EXPECT_EQ(report.find("runtime error"), std::string::npos) << report;
}

INSTANTIATE_TEST_SUITE_P(, ExitingApp,
                         ::testing::Values(Mode{"return", "ReturnFromMain"}, Mode{"exit", "ExitFromMain"},
                                           Mode{"exit-thread", "ExitFromAnotherThreadWhileCalling"},
                                           Mode{"return", "ReturnFromMainWhileRepliesArrive", true},
                                           Mode{"exit", "ExitFromMainWhileRepliesArrive", true}),
                         [](const ::testing::TestParamInfo<Mode>& info) { return std::string(info.param.name); });

}  // namespace
