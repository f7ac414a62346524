#pragma once

#include <string>
#include <vector>

namespace velkora::testing {

/// The environment of this process, one "NAME=value" text each.
std::vector<std::string> currentEnvironment();

/// Runs `arguments[0]` (searched on PATH) with `arguments` and `environment`, and waits for it.
/// Returns its exit status; 1 when a signal ended it, 2 when it could not be started (both said
/// on stderr).
int runProgram(std::vector<std::string> arguments, std::vector<std::string> environment = currentEnvironment());

}  // namespace velkora::testing
