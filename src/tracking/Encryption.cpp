/*
 * Converts text to a lead symbol, a seed and a shifted body, and back. encrypt draws the lead
 * first, turns its index into the seed length with seedLengthFor, draws the seed, Base64-encodes
 * the input with substitute, then shifts each body symbol by the seed symbol at its position times
 * the cycling multiplier. decrypt reads the three parts back, rejects any symbol it cannot place,
 * undoes each shift modulo 65, restores the standard symbols and decodes with fromBase64.
 */
#include "tracking/Encryption.hpp"

#include <array>

namespace velkora {

namespace {

// Standard Base64 order, where a symbol's position is its 6-bit value. utf8ToBase64 uses it to
// encode, and base64Value uses it to decode.
constexpr std::string_view kStandardBase64 = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

static_assert(Encryption::kAlphabet.size() == Encryption::kAlphabetSize);

// Every alphabet symbol once, and the body symbols are exactly letters, digits and the three
// substitutes; checked at compile time so a slip in the constants cannot ship.
constexpr bool alphabetIsSound() {
    for (std::size_t i = 0; i < Encryption::kAlphabet.size(); ++i) {
        for (std::size_t j = i + 1; j < Encryption::kAlphabet.size(); ++j) {
            if (Encryption::kAlphabet[i] == Encryption::kAlphabet[j]) return false;
        }
    }
    std::size_t found = 0;
    // The first 62 standard symbols are the letters and digits. With the three substitutes that
    // makes 65 lookups, and the count must reach kBodySymbolCount for every substituted Base64
    // symbol to have a body index.
    for (const char c : kStandardBase64.substr(0, 62)) {
        if (Encryption::kAlphabet.substr(0, Encryption::kBodySymbolCount).find(c) != std::string_view::npos) ++found;
    }
    for (const char c : {Encryption::kSubstituteForPlus, Encryption::kSubstituteForSlash,
                         Encryption::kSubstituteForPadding}) {
        if (Encryption::kAlphabet.substr(0, Encryption::kBodySymbolCount).find(c) != std::string_view::npos) ++found;
    }
    return found == static_cast<std::size_t>(Encryption::kBodySymbolCount);
}
static_assert(alphabetIsSound());

// Maps the three non-alphanumeric Base64 symbols into the alphabet, while letters and digits pass
// through unchanged. unsubstitute reverses it.
char substitute(char c) noexcept {
    switch (c) {
        case '+': return Encryption::kSubstituteForPlus;
        case '/': return Encryption::kSubstituteForSlash;
        case '=': return Encryption::kSubstituteForPadding;
        default: return c;
    }
}

char unsubstitute(char c) noexcept {
    if (c == Encryption::kSubstituteForPlus) return '+';
    if (c == Encryption::kSubstituteForSlash) return '/';
    if (c == Encryption::kSubstituteForPadding) return '=';
    return c;
}

// The standard Base64 value of a symbol, -1 for padding or anything else.
int base64Value(char c) noexcept {
    const auto position = kStandardBase64.find(c);
    return position == std::string_view::npos ? -1 : static_cast<int>(position);
}

std::optional<std::string> fromBase64(std::string_view text) {
    // Only whole four-symbol groups decode. An empty text gives an empty result.
    if (text.size() % 4 != 0) return std::nullopt;
    std::string bytes;
    bytes.reserve(text.size() / 4 * 3);
    for (std::size_t i = 0; i < text.size(); i += 4) {
        const bool last = i + 4 == text.size();
        int values[4];
        int padding = 0;
        for (int k = 0; k < 4; ++k) {
            const char c = text[i + static_cast<std::size_t>(k)];
            if (c == '=') {
                // Padding only closes the last group, and only its last one or two symbols.
                if (!last || k < 2) return std::nullopt;
                ++padding;
                values[k] = 0;
            } else {
                // A real symbol after padding, as in "TQ=A", is rejected.
                if (padding > 0) return std::nullopt;
                values[k] = base64Value(c);
                if (values[k] < 0) return std::nullopt;
            }
        }
        std::uint32_t group = 0;
        // Four 6-bit values make 24 bits. For example, "TQ==" gives 19, 16 and two zeros, so group
        // is 0x4D0000, and with two paddings only the byte 0x4D is kept.
        for (const int value : values) group = (group << 6) | static_cast<std::uint32_t>(value);
        bytes += static_cast<char>((group >> 16) & 0xFF);
        if (padding < 2) bytes += static_cast<char>((group >> 8) & 0xFF);
        if (padding < 1) bytes += static_cast<char>(group & 0xFF);
    }
    return bytes;
}

}  // namespace

Encryption::Encryption() : random_(platform::randomInteger) {}

// An empty source falls back to the system one, so passing none still gives working draws.
Encryption::Encryption(platform::RandomIntegerSource random)
    : random_(random ? std::move(random) : platform::RandomIntegerSource(platform::randomInteger)) {}

std::optional<char> Encryption::indexToBase64Character(std::int64_t index) const noexcept {
    // An out-of-range draw is rejected here, which makes generateRandomBase64Character and
    // everything built on it report failure.
    if (index < 0 || index >= kAlphabetSize) return std::nullopt;
    return kAlphabet[static_cast<std::size_t>(index)];
}

std::optional<char> Encryption::generateRandomBase64Character() const {
    return indexToBase64Character(random_(0, kAlphabetSize - 1));
}

std::int64_t Encryption::base64CharacterToIndex(char character) const noexcept {
    const auto position = kAlphabet.find(character);
    return position == std::string_view::npos ? -1 : static_cast<std::int64_t>(position);
}

std::string Encryption::generateSeed(std::int64_t seedLength) const {
    std::string seed;
    for (std::int64_t i = 0; i < seedLength; ++i) {
        auto symbol = generateRandomBase64Character();
        // Stops at the first failed draw, so the seed can be shorter than seedLength, even empty.
        if (!symbol) break;
        seed += *symbol;
    }
    return seed;
}

std::string Encryption::utf8ToBase64(std::string_view string) {
    std::string text;
    text.reserve((string.size() + 2) / 3 * 4);
    std::size_t i = 0;
    auto byteAt = [&string](std::size_t k) {
        return static_cast<std::uint32_t>(static_cast<unsigned char>(string[k]));
    };
    for (; i + 3 <= string.size(); i += 3) {
        const std::uint32_t group = (byteAt(i) << 16) | (byteAt(i + 1) << 8) | byteAt(i + 2);
        text += kStandardBase64[(group >> 18) & 63];
        text += kStandardBase64[(group >> 12) & 63];
        text += kStandardBase64[(group >> 6) & 63];
        text += kStandardBase64[group & 63];
    }
    // One leftover byte yields two symbols and "=="; two leftover bytes yield three symbols and
    // "=". For "M" (0x4D), group is 0x4D0000, giving indices 19 and 16, i.e. "TQ==".
    const std::size_t rest = string.size() - i;
    if (rest > 0) {
        std::uint32_t group = byteAt(i) << 16;
        if (rest == 2) group |= byteAt(i + 1) << 8;
        text += kStandardBase64[(group >> 18) & 63];
        text += kStandardBase64[(group >> 12) & 63];
        text += rest == 2 ? kStandardBase64[(group >> 6) & 63] : '=';
        text += '=';
    }
    return text;
}

std::int64_t Encryption::nextMultiplier(std::int64_t number) noexcept {
    if (number == 1) return -1;
    if (number == -1) return 0;
    return 1;
}

std::int64_t Encryption::seedLengthFor(std::int64_t leadIndex) noexcept {
    const std::int64_t length = leadIndex % 10;
    // Index 13 gives 3, which is raised to 8. Index 27 gives 7, which is kept. So for lead indices
    // 0 to 65 the length is always 5 to 9.
    return length < 5 ? length + 5 : length;
}

std::string Encryption::encrypt(std::string_view string) const {
    const auto lead = generateRandomBase64Character();
    if (!lead) return {};
    const std::int64_t seedLength = seedLengthFor(base64CharacterToIndex(*lead));
    std::int64_t multiplier = kMultiplierStart;
    const std::string seed = generateSeed(seedLength);
    std::string body = utf8ToBase64(string);
    // After substitution every body symbol has an index below 65, as alphabetIsSound checks.
    for (char& c : body) c = substitute(c);

    std::string output;
    output.reserve(1 + seed.size() + body.size());
    output += *lead;
    output += seed;
    for (std::size_t p = 0; p < body.size(); ++p) {
        const char symbol = body[p];
        // A multiplier of 0 leaves every third symbol unchanged. The empty-seed test also keeps
        // the modulo below from dividing by zero.
        if (multiplier == 0 || seed.empty()) {
            output += symbol;
        } else {
            const std::int64_t s = base64CharacterToIndex(seed[p % seed.size()]);
            std::int64_t v = base64CharacterToIndex(symbol) + multiplier * s;
            // Body indices run 0 to 64 and seed indices 0 to 65, so v lies in -65 to 129 and one
            // correction brings it back. For example, symbol 10 plus seed 60 gives 70, stored as
            // 5.
            if (v < 0) {
                v += kBodySymbolCount;
            } else if (v > kBodySymbolCount - 1) {
                v -= kBodySymbolCount;
            }
            output += kAlphabet[static_cast<std::size_t>(v)];
        }
        multiplier = nextMultiplier(multiplier);
    }
    return output;
}

std::optional<std::string> Encryption::decrypt(std::string_view scrambled) {
    const Encryption lookup;
    if (scrambled.empty()) return std::nullopt;
    const std::int64_t leadIndex = lookup.base64CharacterToIndex(scrambled.front());
    if (leadIndex < 0) return std::nullopt;
    const auto seedLength = static_cast<std::size_t>(seedLengthFor(leadIndex));
    // The seed must be complete. A text with only a lead and a seed then decodes to an empty
    // string.
    if (scrambled.size() < 1 + seedLength) return std::nullopt;
    const std::string_view seed = scrambled.substr(1, seedLength);
    for (const char c : seed) {
        if (lookup.base64CharacterToIndex(c) < 0) return std::nullopt;
    }
    const std::string_view body = scrambled.substr(1 + seedLength);

    std::string base64;
    base64.reserve(body.size());
    std::int64_t multiplier = kMultiplierStart;
    for (std::size_t p = 0; p < body.size(); ++p) {
        const std::int64_t v = lookup.base64CharacterToIndex(body[p]);
        // Index 65 never appears in a body from encrypt, so it is rejected here.
        if (v < 0 || v >= kBodySymbolCount) return std::nullopt;
        std::int64_t b = v;
        if (multiplier != 0) {
            const std::int64_t s = lookup.base64CharacterToIndex(seed[p % seedLength]);
            // Adding 65 before the second modulo keeps the result non-negative. For example, 5
            // minus 60 is -55, which becomes 10, the symbol encrypt started from.
            b = ((v - multiplier * s) % kBodySymbolCount + kBodySymbolCount) % kBodySymbolCount;
        }
        base64 += unsubstitute(kAlphabet[static_cast<std::size_t>(b)]);
        multiplier = nextMultiplier(multiplier);
    }
    // Malformed Base64, such as a misplaced padding symbol, makes the whole result none.
    return fromBase64(base64);
}

}  // namespace velkora
