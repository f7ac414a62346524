/*
 * Turns a JSON number token into a sign, a run of significant digits and a power-of-ten exponent,
 * with leading and trailing zeros stripped so that equal values written differently get the same
 * form. Integers the library hands over as values take the same text path through to_string.
 * wholeWithin rebuilds the value in 128-bit arithmetic to check it against a range without
 * rounding through a double.
 */
#include "support/ExactNumber.hpp"

#include <cctype>

namespace velkora::fuzz {

namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Exponents far beyond any 64-bit value are clamped; only their sign and size class matter.
constexpr std::int64_t exponentClamp = 1'000'000'000;

}  // namespace

// Trace of "-3.50e2": the sign is set, digits become "350", the fraction makes the exponent -2 and
// "e2" brings it back to 0; the trailing zero then moves into the exponent, giving digits "35" and
// exponent 1, so the value is -35 × 10^1 = -350.
ExactNumber ExactNumber::fromText(std::string_view text) {
    ExactNumber number;
    std::size_t at = 0;
    if (at < text.size() && text[at] == '-') {
        number.negative_ = true;
        ++at;
    }
    std::string digits;
    while (at < text.size() && isDigit(text[at])) digits.push_back(text[at++]);
    std::int64_t exponent = 0;
    if (at < text.size() && text[at] == '.') {
        number.writtenAsFloat_ = true;
        ++at;
        while (at < text.size() && isDigit(text[at])) {
            digits.push_back(text[at++]);
            --exponent;
        }
    }
    if (at < text.size() && (text[at] == 'e' || text[at] == 'E')) {
        number.writtenAsFloat_ = true;
        ++at;
        bool negativeExponent = false;
        if (at < text.size() && (text[at] == '+' || text[at] == '-')) negativeExponent = text[at++] == '-';
        std::int64_t written = 0;
        while (at < text.size() && isDigit(text[at])) {
            // Further digits are still consumed, but once written reaches the clamp it stops
            // growing, so even a very long exponent stays within std::int64_t.
            if (written < exponentClamp) written = written * 10 + (text[at] - '0');
            ++at;
        }
        exponent += negativeExponent ? -written : written;
    }
    const auto first = digits.find_first_not_of('0');
    // Here digits_ stays empty and exponent_ stays 0, so isWhole is true, while negative_ and
    // writtenAsFloat_ keep what was read.
    if (first == std::string::npos) return number;  // zero, whatever its sign
    digits.erase(0, first);
    const auto last = digits.find_last_not_of('0');
    // Each trailing zero becomes one step of the exponent: "1200" ends as digits "12" with
    // exponent 2.
    exponent += static_cast<std::int64_t>(digits.size() - 1 - last);
    digits.erase(last + 1);
    number.digits_ = std::move(digits);
    number.exponent_ = exponent;
    return number;
}

ExactNumber ExactNumber::fromInteger(std::int64_t value) {
    // The magnitude of the lowest value has no std::int64_t form.
    if (value < 0) {
        // Negating in unsigned arithmetic gives the magnitude even for the lowest value, which
        // becomes 9223372036854775808.
        ExactNumber number = fromUnsigned(0 - static_cast<std::uint64_t>(value));
        number.negative_ = true;
        return number;
    }
    return fromUnsigned(static_cast<std::uint64_t>(value));
}

ExactNumber ExactNumber::fromUnsigned(std::uint64_t value) { return fromText(std::to_string(value)); }

// digits_.size() + exponent_ is the count of digits before the point: "1e19" counts 20 and is
// refused. A 19-digit value such as 9223372036854775808 is built exactly and then fails the
// comparison with highest. Within the 19-digit limit the loop below runs at most 18 times.
std::optional<std::int64_t> ExactNumber::wholeWithin(std::int64_t lowest, std::int64_t highest) const noexcept {
    if (!isWhole()) return std::nullopt;
    // 20 digits and more are beyond the 64-bit range.
    if (static_cast<std::int64_t>(digits_.size()) + exponent_ > 19) return std::nullopt;
    unsigned __int128 magnitude = 0;
    for (char digit : digits_) magnitude = magnitude * 10 + static_cast<unsigned>(digit - '0');
    for (std::int64_t i = 0; i < exponent_; ++i) magnitude *= 10;
    const __int128 value = negative_ ? -static_cast<__int128>(magnitude) : static_cast<__int128>(magnitude);
    if (value < lowest || value > highest) return std::nullopt;
    return static_cast<std::int64_t>(value);
}

}  // namespace velkora::fuzz
