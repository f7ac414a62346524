/*
 * Reads typed values out of parsed JSON with no coercion, and throws StrictJSONError on any
 * mismatch. The message names the dotted and indexed path of the value at fault. A
 * StrictJSONReader wraps one object and the path that leads to it: each accessor finds the key,
 * refuses a missing or null value, then hands it to a free checker that tests the exact JSON kind.
 * The same checkers serve lone values, string maps and arrays. Whole numbers are range-checked
 * before they are narrowed. parseJSONBody produces the document in the first place and turns the
 * library's parse error into the same error type.
 */
#include "engagement/StrictJSONReader.hpp"

#include <nlohmann/json.hpp>

#include <cmath>
#include <limits>

namespace velkora {

namespace {

using nlohmann::json;

// An empty path means the document root, so messages read "the top level" instead of an empty
// quoted name.
std::string quoted(const std::string& path) { return path.empty() ? std::string("the top level") : '"' + path + '"'; }

[[noreturn]] void wrongKind(const char* expected, const json& value, const std::string& path) {
    throw StrictJSONError(std::string("Expected ") + expected + " at " + quoted(path) + " but found " +
                          value.type_name());
}

}  // namespace

StrictJSONReader::StrictJSONReader(const nlohmann::json& value, std::string path)
    : object_(value), path_(std::move(path)) {
    // Checking the kind at construction lets every accessor call find without testing the kind
    // again.
    if (!object_.is_object()) wrongKind("an object", object_, path_);
}

const nlohmann::json* StrictJSONReader::optional(std::string_view key) const {
    auto it = object_.find(std::string(key));
    // Missing and null are treated alike, so an optional member may be left out or written as
    // null.
    if (it == object_.end() || it->is_null()) return nullptr;
    return &*it;
}

const nlohmann::json& StrictJSONReader::required(std::string_view key) const {
    auto it = object_.find(std::string(key));
    // A missing key is reported with this reader's path and the key. A null value is reported with
    // the member's full path.
    if (it == object_.end()) {
        throw StrictJSONError("No value for key \"" + std::string(key) + "\" at " + quoted(path_));
    }
    if (it->is_null()) throw StrictJSONError("Expected a value at " + quoted(pathOf(key)) + " but found null");
    return *it;
}

std::string StrictJSONReader::text(std::string_view key) const { return strictText(required(key), pathOf(key)); }

bool StrictJSONReader::boolean(std::string_view key) const { return strictBoolean(required(key), pathOf(key)); }

std::int64_t StrictJSONReader::int64(std::string_view key) const {
    // With the full int64 bounds, this rejects only non-numbers, fractions and unsigned values
    // above the int64 maximum.
    return strictWholeNumber(required(key), std::numeric_limits<std::int64_t>::min(),
                             std::numeric_limits<std::int64_t>::max(), pathOf(key));
}

std::int32_t StrictJSONReader::int32(std::string_view key) const {
    // The narrowing cast cannot lose bits, because the int32 bounds were checked already.
    return static_cast<std::int32_t>(strictWholeNumber(required(key), std::numeric_limits<std::int32_t>::min(),
                                                       std::numeric_limits<std::int32_t>::max(), pathOf(key)));
}

std::string StrictJSONReader::pathOf(std::string_view key) const {
    // For example, path "engagement" and key "id" give "engagement.id". At the root the key stands
    // alone.
    return path_.empty() ? std::string(key) : path_ + '.' + std::string(key);
}

std::string strictText(const nlohmann::json& value, const std::string& path) {
    if (!value.is_string()) wrongKind("a string", value, path);
    return value.get<std::string>();
}

bool strictBoolean(const nlohmann::json& value, const std::string& path) {
    if (!value.is_boolean()) wrongKind("a Boolean", value, path);
    return value.get<bool>();
}

std::int64_t strictWholeNumber(const nlohmann::json& value, std::int64_t lowest, std::int64_t highest,
                               const std::string& path) {
    auto outOfRange = [&] {
        return StrictJSONError("Number at " + quoted(path) + " is not a whole number from " +
                               std::to_string(lowest) + " to " + std::to_string(highest) + ": " + value.dump());
    };
    // The parser stores non-negative integer literals as unsigned. The comparison stays in uint64,
    // so 9223372036854775808 is refused instead of wrapping. When highest is negative, every
    // unsigned value is out of range.
    if (value.is_number_unsigned()) {
        const auto number = value.get<std::uint64_t>();
        if (highest < 0 || number > static_cast<std::uint64_t>(highest)) throw outOfRange();
        return static_cast<std::int64_t>(number);
    }
    // Negative integer literals arrive here.
    if (value.is_number_integer()) {
        const auto number = value.get<std::int64_t>();
        if (number < lowest || number > highest) throw outOfRange();
        return number;
    }
    if (value.is_number_float()) {
        const double number = value.get<double>();
        // A number written with a fraction or exponent (2.0, 1e3) counts when it is whole and
        // within 2^53. Beyond that the double may no longer be the number that was written:
        // "-9223372036854775809" reads as -2^63, which would pass a plain range check.
        constexpr double exactLimit = 9007199254740992.0;  // 2^53
        if (!std::isfinite(number) || std::trunc(number) != number || std::fabs(number) > exactLimit) {
            throw outOfRange();
        }
        // The conversion is exact because the value is whole and at most 2^53 in size.
        const auto whole = static_cast<std::int64_t>(number);
        if (whole < lowest || whole > highest) throw outOfRange();
        return whole;
    }
    // Strings, Booleans, arrays, objects and null all end here.
    wrongKind("a number", value, path);
}

std::map<std::string, std::string> strictTextDictionary(const nlohmann::json& value, const std::string& path) {
    if (!value.is_object()) wrongKind("an object", value, path);
    std::map<std::string, std::string> dictionary;
    for (const auto& [key, text] : value.items()) {
        // Each value must be a string, otherwise the whole dictionary fails, naming "path.key".
        dictionary.emplace(key, strictText(text, path + '.' + key));
    }
    return dictionary;
}

void requireArray(const nlohmann::json& value, const std::string& path) {
    if (!value.is_array()) wrongKind("an array", value, path);
}

std::string elementPath(const std::string& path, std::size_t index) {
    // For example, ("triggers", 2) gives "triggers[2]".
    return path + '[' + std::to_string(index) + ']';
}

nlohmann::json parseJSONBody(std::span<const std::uint8_t> body) {
    try {
        // The whole byte range must form one JSON value. Malformed or trailing text raises
        // parse_error.
        return json::parse(body.begin(), body.end());
    } catch (const json::parse_error& error) {
        throw StrictJSONError(std::string("The data is not valid JSON: ") + error.what());
    }
}

}  // namespace velkora
