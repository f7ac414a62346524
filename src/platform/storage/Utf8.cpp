/*
 * Checks the bytes one sequence at a time. The lead byte sets the sequence length and the allowed
 * range of the second byte. Any further bytes must lie in 0x80 to 0xBF. The first byte that breaks
 * these rules ends the scan with false.
 */
#include "platform/storage/Utf8.hpp"

#include <cstddef>
#include <cstdint>

namespace velkora::platform {

bool isValidUTF8(std::string_view bytes) noexcept {
    std::size_t i = 0;
    const std::size_t n = bytes.size();
    while (i < n) {
        const auto b0 = static_cast<std::uint8_t>(bytes[i]);
        if (b0 < 0x80) {
            ++i;
            continue;
        }
        std::size_t length = 0;
        std::uint8_t low = 0x80;  // bounds of the second byte, which rule out overlongs,
        std::uint8_t high = 0xBF;  // surrogates and values above U+10FFFF
        // 0xC0 and 0xC1 could only start overlong two-byte forms, so two-byte leads begin at 0xC2.
        // Stray continuation bytes and 0xF5 and above fall to the final else and are rejected.
        if (b0 >= 0xC2 && b0 <= 0xDF) {
            length = 2;
        } else if (b0 >= 0xE0 && b0 <= 0xEF) {
            length = 3;
            if (b0 == 0xE0) low = 0xA0;
            if (b0 == 0xED) high = 0x9F;
        } else if (b0 >= 0xF0 && b0 <= 0xF4) {
            length = 4;
            if (b0 == 0xF0) low = 0x90;
            if (b0 == 0xF4) high = 0x8F;
        } else {
            return false;
        }
        // A sequence cut off by the end of the input fails. Because i < n here, the subtraction
        // cannot wrap.
        if (n - i < length) return false;
        const auto b1 = static_cast<std::uint8_t>(bytes[i + 1]);
        if (b1 < low || b1 > high) return false;
        for (std::size_t k = 2; k < length; ++k) {
            const auto b = static_cast<std::uint8_t>(bytes[i + k]);
            if (b < 0x80 || b > 0xBF) return false;
        }
        i += length;
    }
    return true;
}

}  // namespace velkora::platform
