// Compressed bodies decoded chunk by chunk, whatever the chunks: a member or stream boundary may
// fall anywhere in a chunk the transport hands over.
#include "platform/http/ContentDecoder.hpp"

#include "support/Compression.hpp"

#include <gtest/gtest.h>

namespace velkora::testing {
namespace {

using platform::ContentDecoder;

// decoded means every chunk was accepted and the decoder is complete. invalid means making the
// decoder or a write failed. unfinished means all input was accepted but the stream ended early.
enum class Outcome { decoded, invalid, unfinished };

struct Decoded {
    Outcome outcome;
    std::string bytes;
    std::string problem;
};

// Feeds body to a decoder for coding in chunk-byte pieces, appending whatever reaches the sink.
// For a 20-byte body and a chunk of 7, the writes are 7, 7 and 6 bytes. A failed make reports its
// problem text, and a failed write stops at once with outcome invalid.
Decoded decode(const std::string& coding, const std::string& body, std::size_t chunk) {
    std::string problem;
    auto decoder = ContentDecoder::make(coding, problem);
    if (!decoder) return {Outcome::invalid, {}, problem};
    Decoded result{Outcome::decoded, {}, {}};
    // The sink returns true on every call, so decoding never stops from the sink's side.
    const auto sink = [&](const std::uint8_t* bytes, std::size_t count) {
        result.bytes.append(reinterpret_cast<const char*>(bytes), count);
        return true;
    };
    for (std::size_t at = 0; at < body.size(); at += chunk) {
        const auto count = std::min(chunk, body.size() - at);
        if (!decoder->write(reinterpret_cast<const std::uint8_t*>(body.data() + at), count, sink, result.problem)) {
            result.outcome = Outcome::invalid;
            return result;
        }
    }
    // complete() is asked only after every chunk was written, which tells a stream cut short apart
    // from a rejected one.
    if (!decoder->complete()) result.outcome = Outcome::unfinished;
    return result;
}

// Builds pseudo-random lower-case text from a fixed seed, so the same text and compressed bodies
// come out on every run.
std::string text(std::size_t count) {
    std::string out;
    std::uint32_t state = 12345;
    for (std::size_t i = 0; i < count; ++i) {
        state = state * 1103515245u + 12345u;
        // The state's upper bits, taken modulo 26, pick the letter.
        out += static_cast<char>('a' + (state >> 16) % 26);
    }
    return out;
}

TEST(ContentDecoderTest, GzipMembersOneAfterAnotherAndBytesAfterTheLast) {
    const auto original = text(20000);
    const auto whole = gzipCompressed(original);
    const auto threeMembers = gzipMembers(original, 3);
    // Gzip rows reject trailing bytes that cannot begin a member, but report unfinished when the
    // trailing bytes begin one or cut one short. Deflate rows reject any bytes after the stream,
    // whether zlib-wrapped or bare.
    const struct Row {
        const char* name;
        const char* coding;
        std::string body;
        Outcome outcome;
    } rows[] = {
        {"one member", "gzip", whole, Outcome::decoded},
        {"two members", "gzip", gzipMembers(original, 2), Outcome::decoded},
        {"three members", "gzip", threeMembers, Outcome::decoded},
        {"an empty member between two", "gzip",
         gzipCompressed(original.substr(0, 5000)) + gzipCompressed("") + gzipCompressed(original.substr(5000)),
         Outcome::decoded},
        {"three members inside deflate", "gzip, deflate", deflateCompressed(threeMembers, true), Outcome::decoded},
        {"garbage after the last member", "gzip", threeMembers + "garbage!", Outcome::invalid},
        {"zero bytes after the last member", "gzip", whole + std::string(16, '\0'), Outcome::invalid},
        {"the start of a member header after the last member", "gzip", whole + "\x1f", Outcome::unfinished},
        {"a second member cut short", "gzip", whole + whole.substr(0, whole.size() / 2), Outcome::unfinished},
        {"bytes after a zlib deflate stream", "deflate", deflateCompressed(original, true) + "tail", Outcome::invalid},
        {"bytes after a bare deflate stream", "deflate", deflateCompressed(original, false) + "tail", Outcome::invalid},
    };
    for (const auto& row : rows) {
        // Each body is tried in chunks of 1, 7 and 4096 bytes and in one piece, so member and
        // stream boundaries fall at many places inside a chunk.
        for (const std::size_t chunk : {std::size_t{1}, std::size_t{7}, std::size_t{4096}, row.body.size()}) {
            SCOPED_TRACE(std::string(row.name) + ", chunks of " + std::to_string(chunk));
            const auto got = decode(row.coding, row.body, chunk);
            EXPECT_EQ(got.outcome, row.outcome) << got.problem;
            // Equality checked through EXPECT_TRUE prints only the size on failure, not two
            // 20000-character texts.
            if (row.outcome == Outcome::decoded) EXPECT_TRUE(got.bytes == original) << got.bytes.size();
            // A rejected body must always come with a problem text.
            if (row.outcome == Outcome::invalid) EXPECT_FALSE(got.problem.empty());
        }
    }
}

}  // namespace
}  // namespace velkora::testing
