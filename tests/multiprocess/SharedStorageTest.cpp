// Several processes of one app share one storage folder. Started together on a fresh
// installation, they must agree on one visitor id, keep it in the file, and say nothing on
// standard error while logging is off. Each app is velkora_shared_storage_app, run as a child.
#include "support/StubServices.hpp"
#include "support/TempDir.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

// The test's own environment, copied into each child minus the logging switch.
extern char** environ;

namespace {

using namespace std::chrono_literals;
using velkora::testing::StubReply;
using velkora::testing::StubServices;

// Eight apps race per round. Four rounds, each on a new folder, make a lucky interleaving less
// likely to hide a race.
constexpr int kProcesses = 8;
constexpr int kRounds = 4;

// Reads the whole file as bytes; a file that does not exist gives an empty string.
std::string contents(const std::filesystem::path& path) {
    std::ifstream file(path, std::ios::binary);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

/// The child's exit status, or -1 when it had to be killed after `patience`.
int waitFor(pid_t pid, std::chrono::seconds patience) {
    // waitpid is polled with WNOHANG every 5 ms rather than blocking, so the deadline can apply.
    const auto deadline = std::chrono::steady_clock::now() + patience;
    for (;;) {
        int status = 0;
        const pid_t ended = ::waitpid(pid, &status, WNOHANG);
        // A child ended by a signal reports 128 plus its number, as shells do: SIGKILL (9) gives
        // 137. It is never 0, so it fails the expectation.
        if (ended == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        // A waitpid error counts as a failed child.
        if (ended < 0) return -1;
        // After the deadline the child is killed and then reaped, so no zombie is left behind.
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            return -1;
        }
        std::this_thread::sleep_for(5ms);
    }
}

TEST(SharedStorage, AppsStartedTogetherOnAFreshInstallationSendOneVisitorIdAndKeepIt) {
    StubServices services;
    // trackSessionPercent 0 and fixed connect and reporting replies give every app the same
    // successful path.
    services.reply("/velkora/v1/config", StubReply::json(200, R"({"trackSessionPercent":0})"));
    services.reply("/connectV1", StubReply::json(200, R"([{"engagement": {"id": "e", "operationId": "o"},
        "variant": {"name": "B", "isControl": false, "isEngagementVisible": true}}])"));
    services.reply("/reporting/put/v3", StubReply::json(200, "{}"));
    // The path of the child app's binary, set at build time.
    const std::string app = VELKORA_SHARED_STORAGE_APP;
    const std::string hostPort = services.hostPort();

    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        velkora::testing::TempDir scratch;
        const auto storage = scratch.path() / "storage";  // does not exist yet: a fresh installation
        // The stub services live across rounds, so only connect requests after this mark belong to
        // this round.
        const std::size_t mark = services.requests("/connectV1").size();

        int start[2];
        // With O_CLOEXEC the pipe's own descriptors close in each child, and dup2 gives the child
        // a standard input without that flag. No child then holds the write end, so closing it
        // here brings end of input to all of them at once.
        ASSERT_EQ(::pipe2(start, O_CLOEXEC), 0);
        std::vector<pid_t> children;
        for (int i = 0; i < kProcesses; ++i) {
            const std::string errors = (scratch.path() / ("stderr-" + std::to_string(i) + ".txt")).string();
            posix_spawn_file_actions_t actions;
            posix_spawn_file_actions_init(&actions);
            posix_spawn_file_actions_adddup2(&actions, start[0], STDIN_FILENO);
            posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
            // Each child gets its own standard error file, so silence can be checked per app.
            posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            std::vector<char*> arguments = {const_cast<char*>(app.c_str()), const_cast<char*>(hostPort.c_str()),
                                            const_cast<char*>(StubServices::caFile().c_str()),
                                            const_cast<char*>(storage.c_str()), nullptr};
            // Logging stays off, as in an app that did not ask for it.
            std::vector<std::string> environment;
            // The logging switch is dropped so the apps run as if logging were never asked for;
            // everything else is passed through.
            for (char** entry = environ; *entry != nullptr; ++entry) {
                if (!std::string(*entry).starts_with("VELKORA_SHOULD_ALLOW_OPERATION_LOGS=")) environment.emplace_back(*entry);
            }
            std::vector<char*> envp;
            for (auto& entry : environment) envp.push_back(entry.data());
            envp.push_back(nullptr);
            pid_t pid = 0;
            const int spawned = ::posix_spawn(&pid, app.c_str(), &actions, nullptr, arguments.data(), envp.data());
            posix_spawn_file_actions_destroy(&actions);
            ASSERT_EQ(spawned, 0) << std::strerror(spawned);
            children.push_back(pid);
        }
        ::close(start[0]);
        ::close(start[1]);  // every child reads the end of its input at this moment: they start together

        for (int i = 0; i < kProcesses; ++i) {
            // Exit status 0 means that app's delegate saw a successful track report.
            EXPECT_EQ(waitFor(children[i], 60s), 0) << "app " << i;
            EXPECT_EQ(contents(scratch.path() / ("stderr-" + std::to_string(i) + ".txt")), "")
                << "app " << i << " wrote to standard error with logging off";
        }

        const auto connects = services.requests("/connectV1");
        // Each app makes exactly one connect call in a round.
        ASSERT_EQ(connects.size() - mark, static_cast<std::size_t>(kProcesses));
        std::set<std::string> visitors;
        for (std::size_t i = mark; i < connects.size(); ++i) {
            // Parsing without exceptions yields a discarded value for bad text, which the next
            // check rejects as not an object.
            const auto body = nlohmann::json::parse(connects[i].body, nullptr, false);
            ASSERT_TRUE(body.is_object()) << connects[i].body;
            // An absent retailerVisitor counts as the empty text, which fails the non-empty check
            // below.
            visitors.insert(body["audience"].value("retailerVisitor", ""));
        }
        // A single distinct id means the racing apps agreed on one visitor.
        ASSERT_EQ(visitors.size(), 1u) << "the apps sent " << visitors.size() << " visitor ids";
        EXPECT_FALSE(visitors.begin()->empty());
        const std::string stored = contents(storage / "user-defaults.json");
        // The agreed id must also be kept in the shared storage file for later launches.
        EXPECT_NE(stored.find(*visitors.begin()), std::string::npos) << stored;
    }
}

}  // namespace
