/*
 * Builds compressed test bodies with zlib: gzip, zlib-framed and bare deflate streams, several
 * gzip members back to back, and a large gzip stream of zeros put together from pieces. Each
 * stream comes from a Deflater, a level-9 compressor whose window bits pick the framing, which
 * deflateInto feeds while collecting its output.
 */
#include "support/Compression.hpp"

#include <zlib.h>

#include <algorithm>
#include <stdexcept>
#include <vector>

namespace velkora::testing {

namespace {

constexpr std::size_t kMebibyte = 1024 * 1024;

// Runs deflate over `input` with `flush`, appending what it writes to `out`.
void deflateInto(z_stream& stream, const unsigned char* input, std::size_t size, int flush, std::string& out) {
    stream.next_in = const_cast<unsigned char*>(input);
    stream.avail_in = static_cast<uInt>(size);
    unsigned char buffer[64 * 1024];
    // Output is drained 64 KiB at a time; a buffer filled to its end means deflate may have more
    // to write, so the loop runs again.
    do {
        stream.next_out = buffer;
        stream.avail_out = sizeof buffer;
        if (deflate(&stream, flush) == Z_STREAM_ERROR) throw std::runtime_error("deflate failed");
        out.append(reinterpret_cast<const char*>(buffer), sizeof buffer - stream.avail_out);
    } while (stream.avail_out == 0);
}

struct Deflater {
    z_stream stream{};
    // 15 + 16 asks zlib for the gzip wrapper; deflateCompressed passes 15 for the zlib wrapper and
    // -15 for none.
    explicit Deflater(int windowBits = 15 + 16) {
        if (deflateInit2(&stream, 9, Z_DEFLATED, windowBits, 9, Z_DEFAULT_STRATEGY) != Z_OK) {
            throw std::runtime_error("deflateInit2 failed");
        }
    }
    ~Deflater() { deflateEnd(&stream); }
};

}  // namespace

std::string gzipCompressed(const std::string& text) {
    Deflater deflater;
    std::string out;
    deflateInto(deflater.stream, reinterpret_cast<const unsigned char*>(text.data()), text.size(), Z_FINISH, out);
    return out;
}

std::string gzipMembers(const std::string& text, std::size_t members) {
    std::string out;
    // The piece size rounds up: 10 bytes in 3 members give pieces of 4, 4 and 2, and 2 bytes in 3
    // members give 1, 1 and an empty last member.
    const std::size_t piece = (text.size() + members - 1) / members;
    for (std::size_t i = 0; i < members; ++i) {
        out += gzipCompressed(text.substr(std::min(text.size(), i * piece), piece));
    }
    return out;
}

std::string deflateCompressed(const std::string& text, bool zlibFramed) {
    Deflater deflater(zlibFramed ? 15 : -15);
    std::string out;
    deflateInto(deflater.stream, reinterpret_cast<const unsigned char*>(text.data()), text.size(), Z_FINISH, out);
    return out;
}

std::string gzipBomb(std::uint32_t mebibytes) {
    const std::vector<unsigned char> zeros(kMebibyte, 0);
    Deflater deflater;
    // After a full flush nothing refers back, so the block of the second mebibyte can stand
    // for every later one.
    std::string head;
    deflateInto(deflater.stream, zeros.data(), zeros.size(), Z_FULL_FLUSH, head);
    std::string block;
    deflateInto(deflater.stream, zeros.data(), zeros.size(), Z_FULL_FLUSH, block);
    std::string end;
    deflateInto(deflater.stream, nullptr, 0, Z_FINISH, end);
    // Finishing on no input leaves the end of the deflate stream followed by the 8-byte gzip
    // trailer.
    end.resize(end.size() - 8);  // the trailer, written below for the whole stream

    std::string bomb = head;
    bomb.reserve(head.size() + block.size() * mebibytes + end.size() + 8);
    for (std::uint32_t i = 1; i < mebibytes; ++i) bomb += block;
    bomb += end;
    const uLong oneCRC = crc32(crc32(0, nullptr, 0), zeros.data(), static_cast<uInt>(zeros.size()));
    uLong crc = crc32(0, nullptr, 0);
    // crc32_combine folds in one mebibyte's CRC per repetition, giving the CRC of the whole output
    // without running over it.
    for (std::uint32_t i = 0; i < mebibytes; ++i) crc = crc32_combine(crc, oneCRC, static_cast<z_off_t>(kMebibyte));
    // The gzip size field holds the length modulo 2^32, so from 4096 MiB on it wraps.
    const std::uint32_t size = static_cast<std::uint32_t>(static_cast<std::uint64_t>(mebibytes) * kMebibyte);
    for (const std::uint32_t word : {static_cast<std::uint32_t>(crc), size}) {
        // Both trailer words are written least significant byte first, as gzip requires.
        for (int shift = 0; shift < 32; shift += 8) bomb += static_cast<char>((word >> shift) & 0xff);
    }
    return bomb;
}

}  // namespace velkora::testing
