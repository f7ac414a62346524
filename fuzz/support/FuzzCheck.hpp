#pragma once

#include "support/ReplyRules.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace velkora::fuzz {

/// Stops the run with a report when an invariant does not hold: libFuzzer then saves the input
/// as a crash. `details` says what was expected and what the decoder gave.
void fuzzCheck(bool holds, std::string_view invariant, std::span<const std::uint8_t> input,
               const std::string& details = {});

/// "expected ... / decoded ..." for a report.
std::string describe(const Expectation& expected, const std::optional<nlohmann::json>& decoded);

/// Checks that a decoder's verdict agrees with the rules: a body the rules accept decodes to the
/// expected view (or, where the rules allow it, is refused), and a body they refuse is refused.
/// `decoded` is the view of the decoded record, none when the decoder refused the body.
void checkAgainstRules(const Expectation& expected, const std::optional<nlohmann::json>& decoded,
                       std::span<const std::uint8_t> input);

}  // namespace velkora::fuzz
