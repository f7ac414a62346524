/*
 * Reports broken invariants. fuzzCheck prints the invariant, any details and a printable head of
 * the input to stderr, then aborts so libFuzzer keeps the input as a crash. checkAgainstRules
 * compares a decoder's view with the view the rules expect and uses describe to build the details.
 */
#include "support/FuzzCheck.hpp"

#include <cstdio>
#include <cstdlib>

namespace velkora::fuzz {

namespace {

// The input as printable text, cut short: the saved crash file holds all of it.
std::string printable(std::span<const std::uint8_t> input) {
    // Only the first 600 bytes are shown. Bytes outside printable ASCII become \xNN, so a newline
    // shows as \x0a. A backslash is escaped too, so text such as \x41 written in the input cannot
    // be mistaken for an escape.
    constexpr std::size_t limit = 600;
    std::string text;
    for (std::size_t i = 0; i < input.size() && i < limit; ++i) {
        const auto c = input[i];
        if (c >= 0x20 && c < 0x7f && c != '\\') {
            text.push_back(static_cast<char>(c));
        } else {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\x%02x", c);
            text += escaped;
        }
    }
    if (input.size() > limit) text += "...";
    return text;
}

std::string dumped(const nlohmann::json& value) {
    // With the replace handler, invalid UTF-8 in a string is substituted instead of making dump
    // throw while a report is being built.
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

void fuzzCheck(bool holds, std::string_view invariant, std::span<const std::uint8_t> input,
               const std::string& details) {
    if (holds) return;
    std::fprintf(stderr, "\n==== invariant broken: %.*s\n", static_cast<int>(invariant.size()), invariant.data());
    if (!details.empty()) std::fprintf(stderr, "%s\n", details.c_str());
    std::fprintf(stderr, "input (%zu bytes): %s\n", input.size(), printable(input).c_str());
    // std::abort does not flush stdio streams, so the report is pushed out first.
    std::fflush(stderr);
    std::abort();
}

std::string describe(const Expectation& expected, const std::optional<nlohmann::json>& decoded) {
    std::string text = "expected: ";
    text += expected.view ? dumped(*expected.view) : "refusal (" + expected.refusal + ")";
    text += "\ndecoded:  ";
    text += decoded ? dumped(*decoded) : "refusal";
    return text;
}

void checkAgainstRules(const Expectation& expected, const std::optional<nlohmann::json>& decoded,
                       std::span<const std::uint8_t> input) {
    // No expected view means the rules refuse the body. Otherwise the body must decode and equal
    // the view exactly, by nlohmann-json equality.
    if (!expected.view) {
        fuzzCheck(!decoded, "a body that breaks the reply rules is refused", input, describe(expected, decoded));
        return;
    }
    if (!decoded) {
        fuzzCheck(false, "a body that follows the reply rules decodes", input, describe(expected, decoded));
        return;
    }
    fuzzCheck(*decoded == *expected.view, "a decoded record holds exactly what the body says", input,
              describe(expected, decoded));
}

}  // namespace velkora::fuzz
