#pragma once

// Helpers of the reply decoding tables: a valid document is taken apart one member at
// a time (removed, set to null, or set to a value of the wrong kind or out of range).

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velkora::testing {

using nlohmann::json;

inline std::vector<std::uint8_t> bytes(std::string_view text) { return {text.begin(), text.end()}; }
inline std::vector<std::uint8_t> bytesOf(const json& document) { return bytes(document.dump()); }

enum class Kind { text, boolean, number, int64, int32, object, array, textDictionary };

/// A value for a member of `kind` that a strict decoder must refuse, with a label.
inline std::vector<std::pair<std::string, json>> refusedValues(Kind kind) {
    switch (kind) {
        case Kind::text:
            return {{"number", 5}, {"Boolean", true}, {"object", json::object()}, {"array", json::array()}};
        case Kind::boolean:
            return {{"number 0", 0}, {"number 1", 1}, {"text", "true"}, {"object", json::object()}};
        case Kind::number:
            return {{"digits text", "19.99"}, {"Boolean", true}, {"object", json::object()}};
        case Kind::int64:
            return {{"fraction 2.5", 2.5},
                    {"1e30", 1e30},
                    {"2^63", json::parse("9223372036854775808")},
                    {"-2^63-1", json::parse("-9223372036854775809")},
                    {"digits text", "5"},
                    {"Boolean", true},
                    {"array", json::array()}};
        case Kind::int32:
            return {{"2147483648", json::parse("2147483648")},
                    {"-2147483649", json::parse("-2147483649")},
                    {"fraction 2.5", 2.5},
                    {"1e30", 1e30},
                    {"digits text", "5"},
                    {"Boolean", false}};
        case Kind::object:
            return {{"text", "x"}, {"array", json::array()}, {"number", 1}, {"Boolean", true}};
        case Kind::array:
            return {{"object", json::object()}, {"text", "x"}, {"number", 1}};
        case Kind::textDictionary:
            return {{"number value", json{{"k", 1}}}, {"null value", json{{"k", nullptr}}}, {"array", json::array()}};
    }
    return {};
}

/// `document` with the member at `pointer` removed (no value) or replaced.
inline json mutated(json document, const std::string& pointer, const std::optional<json>& value) {
    const json::json_pointer where(pointer);
    if (value) {
        document[where] = *value;
    } else {
        document[where.parent_pointer()].erase(where.back());
    }
    return document;
}

/// The text of `document` with the number at `pointer` written as `literal` exactly ("2.0",
/// "9007199254740993e0"), which a JSON value cannot keep.
inline std::string withNumberText(json document, const std::string& pointer, const std::string& literal) {
    const std::string placeholder = "\"number-placeholder\"";
    document[json::json_pointer(pointer)] = "number-placeholder";
    std::string text = document.dump();
    return text.replace(text.find(placeholder), placeholder.size(), literal);
}

/// The last key of a JSON pointer: a failure about that member names it.
inline std::string lastKey(const std::string& pointer) { return json::json_pointer(pointer).back(); }

}  // namespace velkora::testing
