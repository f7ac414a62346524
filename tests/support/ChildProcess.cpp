/*
 * Starts programs or forked functions as child processes and reports how they ended. runProgram
 * spawns a program and blocks until it exits, while runProgramWithin and runForkedWithin hand the
 * child the write end of a pipe, and awaitChild collects what arrives there and then reaps the
 * child, killing it once the time limit has passed. charPointers turns the caller's strings into
 * the null-terminated argv and envp arrays that posix_spawnp takes.
 */
#include "support/ChildProcess.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace velkora::testing {

namespace {

struct CharPointers {
    std::vector<char*> arguments;
    std::vector<char*> environment;
};

// The pointers point into the strings' own storage, so both vectors must stay alive and unchanged
// until the spawn call has returned; each array ends with nullptr, as exec-style calls require.
CharPointers charPointers(std::vector<std::string>& arguments, std::vector<std::string>& environment) {
    CharPointers pointers;
    for (auto& argument : arguments) pointers.arguments.push_back(argument.data());
    pointers.arguments.push_back(nullptr);
    for (auto& variable : environment) pointers.environment.push_back(variable.data());
    pointers.environment.push_back(nullptr);
    return pointers;
}

}  // namespace

std::vector<std::string> currentEnvironment() {
    std::vector<std::string> variables;
    for (char** variable = environ; *variable != nullptr; ++variable) variables.emplace_back(*variable);
    return variables;
}

int runProgram(std::vector<std::string> arguments, std::vector<std::string> environment) {
    if (arguments.empty()) return 2;
    auto pointers = charPointers(arguments, environment);
    auto& argv = pointers.arguments;

    pid_t child = -1;
    // posix_spawnp returns its error number instead of setting errno, hence strerror(error).
    if (const int error = posix_spawnp(&child, argv[0], nullptr, nullptr, argv.data(), pointers.environment.data());
        error != 0) {
        std::fprintf(stderr, "cannot start %s: %s\n", argv[0], std::strerror(error));
        return 2;
    }
    int status = 0;
    // A signal during the wait interrupts it with EINTR and the wait is retried; any other failure
    // gives up with 2.
    while (waitpid(child, &status, 0) < 0) {
        if (errno != EINTR) {
            std::perror("waitpid");
            return 2;
        }
    }
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    std::fprintf(stderr, "%s ended by signal %d\n", argv[0], WIFSIGNALED(status) ? WTERMSIG(status) : -1);
    return 1;
}

std::string ProgramOutcome::describe() const {
    std::string text;
    if (!started) {
        text = "it could not be started";
    } else if (hung) {
        text = "it hung";
    } else if (signal != 0) {
        text = "signal " + std::to_string(signal) + " ended it";
    } else {
        text = "it exited with " + std::to_string(exitCode);
    }
    if (!said.empty()) text += "; it said: " + said;
    return text;
}

namespace {

// Reads what `child` says on `readEnd` (and closes it) until the pipe closes or `limit` has
// passed, then waits for the child until then; kills it when it is still running.
ProgramOutcome awaitChild(pid_t child, int readEnd, std::chrono::milliseconds limit) {
    ProgramOutcome outcome;
    outcome.started = true;
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + limit;
    constexpr std::size_t kKept = 64 * 1024;
    for (;;) {
        // The time left is recomputed each round from one deadline, so reading and the later
        // reaping together stay within `limit`.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        pollfd readable{readEnd, POLLIN, 0};
        if (left <= 0 || ::poll(&readable, 1, static_cast<int>(left)) <= 0) break;
        char buffer[4096];
        const auto got = ::read(readEnd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        // Output past 64 KiB is read but dropped, so the child never blocks on a full pipe: with
        // 65000 bytes kept and 4096 read, only 536 are appended.
        outcome.said.append(buffer, std::min(static_cast<std::size_t>(got), kKept - std::min(kKept, outcome.said.size())));
    }
    ::close(readEnd);

    int status = 0;
    pid_t ended = 0;
    // The child may close the pipe before it exits, so it is polled every 5 ms until the same
    // deadline.
    while ((ended = ::waitpid(child, &status, WNOHANG)) == 0 && Clock::now() < deadline) {
        ::usleep(5000);
    }
    // A hung child is killed and reaped with a blocking wait so it leaves no zombie; its status is
    // not reported.
    if (ended == 0) {
        outcome.hung = true;
        ::kill(child, SIGKILL);
        ::waitpid(child, &status, 0);
        return outcome;
    }
    if (ended < 0) {
        outcome.said += std::string("waitpid: ") + std::strerror(errno);
        return outcome;
    }
    if (WIFEXITED(status)) outcome.exitCode = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) outcome.signal = WTERMSIG(status);
    return outcome;
}

}  // namespace

ProgramOutcome runProgramWithin(std::vector<std::string> arguments, std::chrono::milliseconds limit,
                                std::vector<std::string> environment) {
    if (arguments.empty()) return {};
    auto pointers = charPointers(arguments, environment);
    int pipeEnds[2];
    // O_CLOEXEC keeps both ends out of the spawned program; only the dup2 copy on its stderr
    // survives the exec.
    if (::pipe2(pipeEnds, O_CLOEXEC) != 0) return {};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipeEnds[1], STDERR_FILENO);
    pid_t child = -1;
    const int error = posix_spawnp(&child, pointers.arguments[0], &actions, nullptr, pointers.arguments.data(),
                                   pointers.environment.data());
    // The parent's write end is closed next, or read in awaitChild would never see end of file.
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipeEnds[1]);
    if (error != 0) {
        ::close(pipeEnds[0]);
        // started stays false, and `said` carries the reason for describe().
        ProgramOutcome outcome;
        outcome.said = std::strerror(error);
        return outcome;
    }
    return awaitChild(child, pipeEnds[0], limit);
}

ProgramOutcome runForkedWithin(const std::function<int(int pipe)>& inChild, std::chrono::milliseconds limit) {
    int pipeEnds[2];
    if (::pipe2(pipeEnds, O_CLOEXEC) != 0) return {};
    const pid_t child = ::fork();
    if (child < 0) {
        ::close(pipeEnds[0]);
        ::close(pipeEnds[1]);
        return {};
    }
    if (child == 0) {
        ::close(pipeEnds[0]);
        ::_exit(inChild(pipeEnds[1]));
    }
    ::close(pipeEnds[1]);
    return awaitChild(child, pipeEnds[0], limit);
}

}  // namespace velkora::testing
