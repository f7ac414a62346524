#pragma once

#include "platform/Random.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velkora {

/// Scrambles the device-statistics payload into text of its own 66-symbol alphabet: a random
/// lead symbol, a random seed of 5 to 9 symbols whose length the lead fixes, then the Base64
/// text of the payload's UTF-8 bytes with each symbol shifted by the seed under a running
/// multiplier. This only keeps the payload from being readable at a glance; it is not
/// encryption in any cryptographic sense. Stateless between calls.
class Encryption {
public:
    /// The alphabet, the Base64 substitutes and the multiplier, fixed for the library. Indices
    /// 0 to 64 are exactly the symbols of substituted Base64 text; index 65 appears only as
    /// lead or seed symbol.
    static constexpr std::string_view kAlphabet =
        "pkceEKQ9jbCiYvdR7ISqnNoZ45g1fGlu_0PAUM26LFx-yWaDHmT.sOBV83wtXJzhr~";
    static constexpr std::int64_t kAlphabetSize = 66;
    /// Symbols of a substituted Base64 text: every index below this one.
    static constexpr std::int64_t kBodySymbolCount = 65;
    /// Standard Base64's "+", "/" and "=" become these.
    static constexpr char kSubstituteForPlus = '-';
    static constexpr char kSubstituteForSlash = '_';
    static constexpr char kSubstituteForPadding = '.';
    /// The multiplier runs 1, -1, 0, 1, -1, 0, ...: its magnitude never exceeds 1, so one
    /// correction by 65 keeps every shifted index within the body symbols.
    static constexpr std::int64_t kMultiplierStart = 1;

    /// Draws with the system's random source.
    Encryption();
    /// Draws with `random` (a closed range); for tests that fix the lead and seed.
    explicit Encryption(platform::RandomIntegerSource random);

    /// The alphabet symbol at `index`; none outside 0 to 65.
    std::optional<char> indexToBase64Character(std::int64_t index) const noexcept;
    /// The symbol at an index drawn uniformly from 0 to 65.
    std::optional<char> generateRandomBase64Character() const;
    /// The index of an alphabet symbol; -1 for a character outside the alphabet.
    std::int64_t base64CharacterToIndex(char character) const noexcept;
    /// `seedLength` random symbols, in drawing order.
    std::string generateSeed(std::int64_t seedLength) const;
    /// The standard Base64 text (with "=" padding, no line breaks) of the bytes of `string`,
    /// which are taken as they are: UTF-8 text stays UTF-8.
    static std::string utf8ToBase64(std::string_view string);
    /// The multiplier of the position after one using `number`.
    static std::int64_t nextMultiplier(std::int64_t number) noexcept;
    /// The seed length a lead symbol's index fixes: the index modulo 10, raised by 5 when
    /// below 5.
    static std::int64_t seedLengthFor(std::int64_t leadIndex) noexcept;

    /// Lead symbol, seed and scrambled body of `string`'s UTF-8 bytes: 1 + L + 4 * ceil(n / 3)
    /// symbols for n bytes and seed length L. Empty only when no lead symbol could be drawn.
    std::string encrypt(std::string_view string) const;

    /// The text that `encrypt` scrambled; none for a text no call of `encrypt` can give.
    static std::optional<std::string> decrypt(std::string_view scrambled);

private:
    platform::RandomIntegerSource random_;
};

}  // namespace velkora
