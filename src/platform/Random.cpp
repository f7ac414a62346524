#include "platform/Random.hpp"

#include <array>
#include <cerrno>
#include <limits>
#include <random>
#include <sys/random.h>

namespace velkora::platform {

namespace {

/// Fills `buffer` from the kernel's random source; a per-thread generator seeded from
/// std::random_device stands in only where that call is unavailable.
void fillRandom(unsigned char* buffer, std::size_t size) {
    std::size_t done = 0;
    while (done < size) {
        const ssize_t got = ::getrandom(buffer + done, size - done, 0);
        if (got > 0) {
            done += static_cast<std::size_t>(got);
        } else if (got < 0 && errno == EINTR) {
            continue;
        } else {
            break;
        }
    }
    if (done == size) return;
    thread_local std::mt19937_64 fallback{[] {
        std::random_device device;
        std::seed_seq seed{device(), device(), device(), device(), device(), device(), device(), device()};
        return std::mt19937_64(seed);
    }()};
    for (; done < size; ++done) buffer[done] = static_cast<unsigned char>(fallback());
}

std::uint64_t random64() {
    std::uint64_t value = 0;
    fillRandom(reinterpret_cast<unsigned char*>(&value), sizeof value);
    return value;
}

}  // namespace

std::int64_t randomInteger(std::int64_t lowerBound, std::int64_t upperBound) {
    if (lowerBound > upperBound) std::swap(lowerBound, upperBound);
    // Work in unsigned arithmetic: the span of the whole 64-bit range does not fit a signed value.
    const std::uint64_t span = static_cast<std::uint64_t>(upperBound) - static_cast<std::uint64_t>(lowerBound);
    std::uint64_t draw = random64();
    if (span != std::numeric_limits<std::uint64_t>::max()) {
        const std::uint64_t count = span + 1;
        // Reject the top partial block so every value is equally likely.
        const std::uint64_t limit = std::numeric_limits<std::uint64_t>::max() - std::numeric_limits<std::uint64_t>::max() % count;
        while (draw >= limit) draw = random64();
        draw %= count;
    }
    return static_cast<std::int64_t>(static_cast<std::uint64_t>(lowerBound) + draw);
}

std::string uuidString() {
    std::array<unsigned char, 16> bytes{};
    fillRandom(bytes.data(), bytes.size());
    bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40);  // version 4
    bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);  // variant 1
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string text;
    text.reserve(36);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) text += '-';
        text += digits[bytes[i] >> 4];
        text += digits[bytes[i] & 0x0F];
    }
    return text;
}

}  // namespace velkora::platform
