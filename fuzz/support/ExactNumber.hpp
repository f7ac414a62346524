#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velkora::fuzz {

/// The value of a JSON number exactly as written. A parser rounds "9007199254740995.0" and
/// "-9223372036854775809" to doubles that are whole and look in range; judged on the text, the
/// first is a different number and the second is out of the 64-bit range.
class ExactNumber {
public:
    ExactNumber() = default;

    /// `text` is one JSON number token ("-12", "3.50", "1e-3").
    static ExactNumber fromText(std::string_view text);
    static ExactNumber fromInteger(std::int64_t value);
    static ExactNumber fromUnsigned(std::uint64_t value);

    /// Written with a fraction or an exponent.
    bool writtenAsFloat() const noexcept { return writtenAsFloat_; }
    bool isWhole() const noexcept { return digits_.empty() || exponent_ >= 0; }
    /// The value, when it is whole and within [lowest, highest].
    std::optional<std::int64_t> wholeWithin(std::int64_t lowest, std::int64_t highest) const noexcept;

private:
    bool negative_ = false;
    bool writtenAsFloat_ = false;
    // value = (negative ? -1 : 1) * digits_ * 10^exponent_; digits_ has no leading or trailing
    // zeros and is empty for zero.
    std::string digits_;
    std::int64_t exponent_ = 0;
};

}  // namespace velkora::fuzz
