#include "platform/operations/LogExcerpt.hpp"

#include "platform/storage/Utf8.hpp"

#include <algorithm>
#include <utility>
#include <vector>

namespace velkora::platform {

namespace {

constexpr char kHex[] = "0123456789ABCDEF";

// Characters of three bytes that some viewers take for a line break (U+2028, U+2029) or that
// reorder or hide what follows on screen (the bidirectional controls and marks, U+FEFF).
constexpr bool shownEscaped(char32_t c) {
    return c == 0x2028 || c == 0x2029 || (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069) ||
           c == 0x200E || c == 0x200F || c == 0xFEFF;
}

// Appends the character or the stray byte at `text[at]` as a log line shows it; returns how
// many bytes of `text` it took.
std::size_t appendShown(std::string& out, std::string_view text, std::size_t at) {
    const auto byte = static_cast<unsigned char>(text[at]);
    const auto escaped = [&out](const char* prefix, unsigned char value) {
        out += prefix;
        out += kHex[value >> 4];
        out += kHex[value & 0xF];
    };
    if (byte >= 0x20 && byte < 0x7F) {
        out += static_cast<char>(byte);
        return 1;
    }
    if (byte < 0x80) {  // C0 controls and DEL
        switch (byte) {
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default: escaped("\\x", byte);
        }
        return 1;
    }
    const std::size_t length = byte >= 0xF0 ? 4 : byte >= 0xE0 ? 3 : byte >= 0xC0 ? 2 : 1;
    if (length == 1 || !isValidUTF8(text.substr(at, length))) {
        escaped("\\x", byte);
        return 1;
    }
    if (length == 2 && byte == 0xC2 && static_cast<unsigned char>(text[at + 1]) < 0xA0) {
        escaped("\\u00", static_cast<unsigned char>(text[at + 1]));  // C1 controls, U+0080 to U+009F
        return 2;
    }
    if (length == 3) {
        const char32_t c = (char32_t{byte} & 0x0F) << 12 | (static_cast<unsigned char>(text[at + 1]) & 0x3Fu) << 6 |
                           (static_cast<unsigned char>(text[at + 2]) & 0x3Fu);
        if (shownEscaped(c)) {
            escaped("\\u", static_cast<unsigned char>(c >> 8));
            escaped("", static_cast<unsigned char>(c & 0xFF));
            return 3;
        }
    }
    out.append(text.substr(at, length));
    return length;
}

}  // namespace

std::string logExcerpt(std::string_view text, std::size_t maximumBytes) {
    maximumBytes = std::max<std::size_t>(maximumBytes, 64);
    std::string shown;
    std::size_t at = 0;
    while (at < text.size() && shown.size() <= maximumBytes) at += appendShown(shown, text, at);
    if (at == text.size() && shown.size() <= maximumBytes) return shown;

    // "[... 18446744073709551615 bytes cut ...]" at the longest.
    constexpr std::size_t kMarkBytes = 40;
    const std::size_t half = (maximumBytes - kMarkBytes) / 2;
    std::string head;
    std::size_t headEnd = 0;
    for (std::string one; headEnd < text.size(); one.clear()) {
        const std::size_t taken = appendShown(one, text, headEnd);
        if (head.size() + one.size() > half) break;
        head += one;
        headEnd += taken;
    }
    // The end: the last `half` bytes, from a character's first byte, shown, then trimmed at
    // its front until the shown text fits.
    std::size_t start = std::max(headEnd, text.size() - std::min(text.size(), half));
    for (int i = 0; i < 3 && start > headEnd && start < text.size() &&
                    (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80;
         ++i) {
        ++start;
    }
    std::string tail;
    std::vector<std::pair<std::size_t, std::size_t>> units;  // bytes taken and shown, in order
    for (std::size_t next = start; next < text.size();) {
        const std::size_t before = tail.size();
        const std::size_t taken = appendShown(tail, text, next);
        units.emplace_back(taken, tail.size() - before);
        next += taken;
    }
    std::size_t dropped = 0;
    for (std::size_t i = 0; tail.size() - dropped > half && i < units.size(); ++i) {
        start += units[i].first;
        dropped += units[i].second;
    }
    return head + "[... " + std::to_string(start - headEnd) + " bytes cut ...]" + tail.substr(dropped);
}

}  // namespace velkora::platform
