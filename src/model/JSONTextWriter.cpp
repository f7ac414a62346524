/*
 * Appends JSON tokens to a caller's string, with needsComma_ deciding whether the next value needs
 * a comma: opening a container or naming a member clears it, and any finished value or closed
 * container sets it. member writes the name through text, so the comma between members comes from
 * there. A failing call only clears ok_ and leaves its partial text behind.
 */
#include "model/JSONTextWriter.hpp"

#include "platform/storage/Utf8.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>

namespace velkora {

void JSONTextWriter::separate() {
    if (needsComma_) out_ += ',';
    needsComma_ = true;
}

void JSONTextWriter::beginObject() {
    separate();
    out_ += '{';
    needsComma_ = false;
}

// Cleared after the colon so the member's value does not get a comma of its own.
void JSONTextWriter::member(std::string_view name) {
    text(name);
    out_ += ':';
    needsComma_ = false;
}

void JSONTextWriter::endObject() {
    out_ += '}';
    needsComma_ = true;
}

void JSONTextWriter::beginArray() {
    separate();
    out_ += '[';
    needsComma_ = false;
}

void JSONTextWriter::endArray() {
    out_ += ']';
    needsComma_ = true;
}

void JSONTextWriter::text(std::string_view value) {
    separate();
    static constexpr char kHex[] = "0123456789abcdef";
    out_ += '"';
    const std::size_t n = value.size();
    std::size_t plain = 0;  // start of the run of bytes copied as they are
    std::size_t i = 0;
    while (i < n) {
        const auto byte = static_cast<unsigned char>(value[i]);
        if (byte >= 0x20 && byte != '"' && byte != '\\') {
            if (byte < 0x80) {
                ++i;
            } else {
                // Checked one sequence at a time, so the text is read once.
                const std::size_t length = std::min<std::size_t>(4, n - i);
                std::size_t end = 1;
                while (end < length && (static_cast<unsigned char>(value[i + end]) & 0xC0) == 0x80) ++end;
                if (!platform::isValidUTF8(value.substr(i, end))) {
                    fail();
                    return;
                }
                i += end;
            }
            continue;
        }
        // Flushes the run of plain bytes before the one to escape; for a"b the a is copied here,
        // then \" is written.
        out_.append(value.data() + plain, i - plain);
        switch (byte) {
            case '"': out_ += "\\\""; break;
            case '\\': out_ += "\\\\"; break;
            case '\b': out_ += "\\b"; break;
            case '\f': out_ += "\\f"; break;
            case '\n': out_ += "\\n"; break;
            case '\r': out_ += "\\r"; break;
            case '\t': out_ += "\\t"; break;
            default: {
                const char escaped[] = {'\\', 'u', '0', '0', kHex[byte >> 4], kHex[byte & 0xF]};
                out_.append(escaped, sizeof escaped);
            }
        }
        plain = ++i;
    }
    out_.append(value.data() + plain, n - plain);
    out_ += '"';
}

void JSONTextWriter::number(double value) {
    separate();
    // The comma is already written by the time the number is refused.
    if (!std::isfinite(value)) {
        fail();
        return;
    }
    // nlohmann-json's own shortest form ("1.0", "1e+21"), so the text is the one it writes.
    std::array<char, 64> buffer{};
    char* end = nlohmann::detail::to_chars(buffer.data(), buffer.data() + buffer.size(), value);
    out_.append(buffer.data(), static_cast<std::size_t>(end - buffer.data()));
}

void JSONTextWriter::integer(std::int64_t value) {
    separate();
    std::array<char, 24> buffer{};
    const auto result = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value);
    out_.append(buffer.data(), static_cast<std::size_t>(result.ptr - buffer.data()));
}

void JSONTextWriter::null() {
    separate();
    out_ += "null";
}

void JSONTextWriter::texts(const std::vector<std::string>& values) {
    beginArray();
    for (const auto& value : values) text(value);
    endArray();
}

// std::map iterates in ascending key order, so the members come out in the order the writer's
// callers must keep.
void JSONTextWriter::textObject(const std::optional<std::map<std::string, std::string>>& values) {
    if (!values) {
        null();
        return;
    }
    beginObject();
    for (const auto& [name, value] : *values) {
        member(name);
        text(value);
    }
    endObject();
}

}  // namespace velkora
