#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace velkora::testing {

/// The environment of this process, one "NAME=value" text each.
std::vector<std::string> currentEnvironment();

/// Runs `arguments[0]` (searched on PATH) with `arguments` and `environment`, and waits for it.
/// Returns its exit status; 1 when a signal ended it, 2 when it could not be started (both said
/// on stderr).
int runProgram(std::vector<std::string> arguments, std::vector<std::string> environment = currentEnvironment());

/// How a child run by runProgramWithin or runForkedWithin ended.
struct ProgramOutcome {
    bool started = false;
    bool hung = false;   // still running at the limit: then killed
    int exitCode = -1;   // when it exited
    int signal = 0;      // when a signal ended it
    std::string said;    // what it wrote to its pipe (a program: its stderr), its first 64 KiB

    bool succeeded() const { return started && !hung && exitCode == 0; }
    /// One line for a failure message: how it ended, then what it said.
    std::string describe() const;
};

/// Runs `arguments[0]` like runProgram, with its stderr captured, and kills it (and leaves it
/// for hung) when it has not ended within `limit`.
ProgramOutcome runProgramWithin(std::vector<std::string> arguments, std::chrono::milliseconds limit,
                                std::vector<std::string> environment = currentEnvironment());

/// Runs `inChild` in a child made by fork(), with the write end of a pipe to say things on;
/// what it returns is the child's exit status, taken by _exit (the parent's exit handlers are
/// not the child's). Killed, and left for hung, when it has not ended within `limit`.
ProgramOutcome runForkedWithin(const std::function<int(int pipe)>& inChild, std::chrono::milliseconds limit);

}  // namespace velkora::testing
