/*
 * Tests a scrambler whose output is a drawn lead symbol, then a seed of drawn symbols whose count
 * depends on the lead, then a body. The body is the text's standard Base64 with three symbols
 * substituted, then shifted by the seed under a repeating multiplier. Draws come from an injected
 * random source. Scripted draws make outputs exact, while the default source is used to check
 * round trips through the static decrypt. Alphabet lookups, the seed-length table, the multiplier
 * sequence and the refusal of malformed input are each checked on their own.
 */
#include "tracking/Encryption.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <random>
#include <string>
#include <vector>

using namespace velkora;

namespace {

// Hands out the given draws in order, then fails the test if asked for more.
platform::RandomIntegerSource scripted(std::vector<std::int64_t> draws) {
    // Copies of the returned callable share one queue, so each scripted draw is consumed once
    // whichever copy is called.
    auto queue = std::make_shared<std::deque<std::int64_t>>(draws.begin(), draws.end());
    return [queue](std::int64_t low, std::int64_t high) -> std::int64_t {
        // Every draw must be asked for over the full alphabet index range, 0 to 65.
        EXPECT_EQ(low, 0);
        EXPECT_EQ(high, 65);
        if (queue->empty()) {
            ADD_FAILURE() << "more draws than scripted";
            return 0;
        }
        const auto value = queue->front();
        queue->pop_front();
        return value;
    };
}

// Encodes one code point as UTF-8: one byte below 0x80, two below 0x800, three below 0x10000, four
// otherwise; e.g. U+00E9 gives 0xC3 then 0x80|0x29 = 0xA9.
void appendUTF8(std::string& text, char32_t c) {
    if (c < 0x80) {
        text += static_cast<char>(c);
    } else if (c < 0x800) {
        text += static_cast<char>(0xC0 | (c >> 6));
        text += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        text += static_cast<char>(0xE0 | (c >> 12));
        text += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        text += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        text += static_cast<char>(0xF0 | (c >> 18));
        text += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        text += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        text += static_cast<char>(0x80 | (c & 0x3F));
    }
}

// Builds 0 to 80 code points drawn from four ranges, one per UTF-8 length, so texts of every byte
// width and the empty text all occur.
std::string randomText(std::mt19937& generator) {
    std::uniform_int_distribution<int> length(0, 80);
    std::uniform_int_distribution<int> kind(0, 3);
    std::string text;
    for (int i = length(generator); i > 0; --i) {
        switch (kind(generator)) {
            case 0: appendUTF8(text, std::uniform_int_distribution<char32_t>(0x20, 0x7E)(generator)); break;
            case 1: appendUTF8(text, std::uniform_int_distribution<char32_t>(0x80, 0x7FF)(generator)); break;
            case 2: appendUTF8(text, std::uniform_int_distribution<char32_t>(0x4E00, 0x9FFF)(generator)); break;
            default: appendUTF8(text, std::uniform_int_distribution<char32_t>(0x1F300, 0x1FAFF)(generator)); break;
        }
    }
    return text;
}

}  // namespace

TEST(Encryption, AlphabetLookups) {
    const Encryption encryption;
    // Every alphabet index must map to a symbol and back to the same index.
    for (std::int64_t index = 0; index < Encryption::kAlphabetSize; ++index) {
        const auto symbol = encryption.indexToBase64Character(index);
        ASSERT_TRUE(symbol.has_value());
        EXPECT_EQ(encryption.base64CharacterToIndex(*symbol), index);
        // JSON carries every symbol without escaping.
        EXPECT_TRUE(*symbol > 0x20 && *symbol < 0x7F && *symbol != '"' && *symbol != '\\') << *symbol;
    }
    // One past either end gives no symbol; 65 is the last valid index.
    EXPECT_FALSE(encryption.indexToBase64Character(-1).has_value());
    EXPECT_FALSE(encryption.indexToBase64Character(66).has_value());
    // The standard Base64 symbols that the body replaces map to -1, like other characters outside
    // the alphabet.
    for (const char c : {'+', '/', '=', '!', ' ', '\0'}) EXPECT_EQ(encryption.base64CharacterToIndex(c), -1) << c;
}

TEST(Encryption, StandardBase64OfTheBytes) {
    const std::vector<std::pair<std::string, std::string>> table = {
        {"", ""},           {"f", "Zg=="},         {"fo", "Zm8="},     {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
        {std::string("\xFB\xFF", 2), "+/8="},       {"é", "w6k="},
    };
    // Before substitution the body is ordinary padded Base64 of the UTF-8 bytes; the two-byte
    // cases show that + and / do get produced and must then be replaced.
    for (const auto& [text, base64] : table) EXPECT_EQ(Encryption::utf8ToBase64(text), base64) << text;
}

TEST(Encryption, SeedLengthFromTheLead) {
    const std::vector<std::pair<std::int64_t, std::int64_t>> table = {
        {0, 5}, {5, 5}, {10, 5}, {65, 5}, {3, 8}, {14, 9}, {17, 7}, {4, 9}, {9, 9}, {1, 6}, {22, 7}, {48, 8},
    };
    for (const auto& [lead, length] : table) {
        SCOPED_TRACE(lead);
        EXPECT_EQ(Encryption::seedLengthFor(lead), length);

        // The output starts with the drawn lead, then exactly that many drawn seed symbols.
        std::vector<std::int64_t> draws{lead};
        // Keeps seed draws inside 0..65 and varied, e.g. lead 3 gives 4, 11, 18 and so on.
        for (std::int64_t i = 0; i < length; ++i) draws.push_back((lead + 7 * i + 1) % 66);
        const Encryption encryption(scripted(draws));
        // The empty text has an empty body, so the output length isolates the seed length.
        const std::string output = encryption.encrypt("");
        ASSERT_EQ(output.size(), static_cast<std::size_t>(1 + length));
        for (std::size_t i = 0; i < draws.size(); ++i) {
            EXPECT_EQ(output[i], Encryption::kAlphabet[static_cast<std::size_t>(draws[i])]) << i;
        }
    }
}

TEST(Encryption, MultiplierStaysWithinOne) {
    std::int64_t multiplier = Encryption::kMultiplierStart;
    bool sawZero = false;
    // Over 1000 steps from the start value the multiplier stays within -1..1 and reaches 0 at
    // least once, which the zero-position test below relies on.
    for (int i = 0; i < 1000; ++i) {
        ASSERT_LE(std::abs(multiplier), 1);
        sawZero = sawZero || multiplier == 0;
        multiplier = Encryption::nextMultiplier(multiplier);
    }
    EXPECT_TRUE(sawZero);
}

TEST(Encryption, KnownScrambling) {
    // Worked out by hand from the alphabet: lead index 13 gives an 8-symbol seed; the body of
    // "hi" is "aGk." after substitution, shifted by the seed under multipliers 1, -1, 0, 1.
    const Encryption encryption(scripted({13, 65, 0, 40, 7, 64, 22, 3, 50}));
    EXPECT_EQ(encryption.encrypt("hi"), "v~pL9roeTaGkw");
    // A fresh source is needed because the first one's nine draws are used up; with the same lead
    // and seed, both outputs share their first nine symbols.
    const Encryption again(scripted({13, 65, 0, 40, 7, 64, 22, 3, 50}));
    EXPECT_EQ(again.encrypt("{\"a\":\"é\"}"), "v~pL9roeTeyJKSj5gw6gi1m.U");
    // The seed travels in the output, so decrypt needs no random source.
    EXPECT_EQ(Encryption::decrypt("v~pL9roeTeyJKSj5gw6gi1m.U"), "{\"a\":\"é\"}");
}

TEST(Encryption, ZeroMultiplierPositionsCarryTheSubstitutedSymbol) {
    const std::string text = "{\"sessionId\":\"x\",\"accountId\":\"ü?>\"}";
    std::string substituted = Encryption::utf8ToBase64(text);
    for (char& c : substituted) {
        if (c == '+') c = Encryption::kSubstituteForPlus;
        if (c == '/') c = Encryption::kSubstituteForSlash;
        if (c == '=') c = Encryption::kSubstituteForPadding;
    }
    const Encryption encryption(scripted({20, 11, 22, 33, 44, 55}));  // lead 20: seed of 5
    const std::string output = encryption.encrypt(text);
    // Skipping the lead and the five seed symbols leaves the body, which must be as long as the
    // substituted Base64.
    const std::string body = output.substr(6);
    ASSERT_EQ(body.size(), substituted.size());
    std::int64_t multiplier = Encryption::kMultiplierStart;
    int zeroPositions = 0;
    // Replays the multiplier sequence alongside the body: where it is 0 the seed shift has no
    // effect, so the symbol equals the substituted Base64 one.
    for (std::size_t p = 0; p < body.size(); ++p) {
        if (multiplier == 0) {
            EXPECT_EQ(body[p], substituted[p]) << p;
            ++zeroPositions;
        }
        multiplier = Encryption::nextMultiplier(multiplier);
    }
    EXPECT_GT(zeroPositions, 0);
    // Nonzero positions are still shifted, so the body as a whole differs.
    EXPECT_NE(body, substituted);
}

TEST(Encryption, RandomTextsRoundTrip) {
    // A fixed seed makes the 300 random texts the same on every run.
    std::mt19937 generator(20240611);
    const Encryption encryption;
    const char last = Encryption::kAlphabet.back();
    for (int round = 0; round < 300; ++round) {
        const std::string text = randomText(generator);
        SCOPED_TRACE(text);
        const std::string output = encryption.encrypt(text);
        // The lead's index gives the seed length; the expected size adds four symbols per started
        // group of three bytes, e.g. 7 bytes give 1 + seed + 12.
        const std::int64_t lead = encryption.base64CharacterToIndex(output.at(0));
        ASSERT_GE(lead, 0);
        const auto seedLength = static_cast<std::size_t>(Encryption::seedLengthFor(lead));
        EXPECT_EQ(output.size(), 1 + seedLength + 4 * ((text.size() + 2) / 3));
        for (const char c : output) ASSERT_GE(encryption.base64CharacterToIndex(c), 0) << c;
        const std::string body = output.substr(1 + seedLength);
        // Neither the last alphabet symbol nor standard +, / or = may appear in a body, matching
        // what decrypt refuses.
        EXPECT_EQ(body.find(last), std::string::npos);
        EXPECT_EQ(body.find_first_of("+/="), std::string::npos);
        EXPECT_EQ(Encryption::decrypt(output), text);
    }
}

TEST(Encryption, CallsDrawAfresh) {
    const Encryption encryption;
    const std::string text(120, 'a');
    // Each call draws a new lead and seed, so two encryptions of the same long text differ.
    EXPECT_NE(encryption.encrypt(text), encryption.encrypt(text));
}

TEST(Encryption, NoLeadGivesEmptyText) {
    // A source answering 66 yields no valid lead, and encrypt then gives the empty text rather
    // than a partial output.
    const Encryption encryption([](std::int64_t, std::int64_t) -> std::int64_t { return 66; });
    EXPECT_EQ(encryption.encrypt("anything"), "");
}

TEST(Encryption, DecryptRefusesWhatEncryptCannotGive) {
    const std::vector<std::string> table = {
        "",              // no lead
        "!aaaaaaaa",     // lead outside the alphabet
        "paaa",          // lead index 0 wants five seed symbols
        "paaaaa!aaa",    // seed symbol outside the alphabet
        "paaaaaZm9",     // body not a multiple of four
        "paaaaaZm9~",    // the 66th symbol never appears in a body
        "paaaaaZ+9v",    // a standard Base64 symbol that the substitution replaces
    };
    for (const auto& text : table) EXPECT_FALSE(Encryption::decrypt(text).has_value()) << text;
    // Lead index 0 with exactly its five seed symbols and no body decodes to the empty text.
    EXPECT_EQ(Encryption::decrypt("paaaaa"), "");  // lead and seed only: the empty text
}
