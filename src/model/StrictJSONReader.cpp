/*
 * Parses reply bodies within bounds on nesting and value count, then reads them by kind, throwing
 * StrictJSONError with a dotted path whenever a value is missing, null where required, of the
 * wrong kind or out of range. While parsing, every number written with a fraction or an exponent
 * whose text is an exact whole number in the 64-bit range is stored as an integer, so the
 * whole-number readers need not judge doubles. StrictJSONReader wraps one object and combines
 * required or optional lookup with the free strict functions. pathOf and elementPath build the
 * paths the messages name.
 */
#include "model/StrictJSONReader.hpp"

#include "platform/json/BoundedJSON.hpp"

#include <cmath>
#include <limits>
#include <vector>

namespace velkora {

namespace {

using nlohmann::json;

// An empty path means the value itself, so a message reads for example: Expected a string at
// "cart.items[2].name" but found number.
std::string quoted(const std::string& path) { return path.empty() ? std::string("the top level") : '"' + path + '"'; }

[[noreturn]] void wrongKind(const char* expected, const json& value, const std::string& path) {
    throw StrictJSONError(std::string("Expected ") + expected + " at " + quoted(path) + " but found " +
                          value.type_name());
}

json parseReply(std::string_view text) {
    const platform::JSONBounds bounds{maximumReplyNesting, maximumReplyValues};
    // A number written with a fraction or an exponent is judged on its text.
    auto reading = [](double value, const std::string& written) -> json {
        // For example, 1e3 is kept as the integer 1000, while 2.5 stays a double.
        if (const auto whole = exactWholeNumber(written)) return *whole;
        return value;
    };
    platform::DismantledJSON tree;
    std::string message;
    // Any problem other than none throws, with the reader's own message appended.
    if (platform::readBoundedJSON(text, bounds, tree.value, &message, reading) != platform::JSONReadProblem::none) {
        throw StrictJSONError("The data is not valid JSON: " + message);
    }
    return std::move(tree.value);
}

}  // namespace

// Worked trace for -12.300e2: the sign is taken off, the mantissa is 12.300 and the exponent 2.
// Three digits after the point lower the exponent to -1, the significant digits are 12.3, and the
// two trailing zeros raise it to 1. So 123 gets one zero appended and the result is -1230. Text
// without digits, a second point, an empty exponent or any other character gives none.
std::optional<std::int64_t> exactWholeNumber(std::string_view text) noexcept {
    // value = digits x 10^exponent, from "-ddd.ddde+dd", in exact decimal arithmetic.
    bool negative = false;
    if (!text.empty() && text.front() == '-') {
        negative = true;
        text.remove_prefix(1);
    }
    std::string_view mantissa = text;
    std::string_view exponentText;
    if (const auto e = text.find_first_of("eE"); e != std::string_view::npos) {
        mantissa = text.substr(0, e);
        exponentText = text.substr(e + 1);
    }
    std::int64_t exponent = 0;
    if (!exponentText.empty()) {
        bool negativeExponent = false;
        if (exponentText.front() == '+' || exponentText.front() == '-') {
            negativeExponent = exponentText.front() == '-';
            exponentText.remove_prefix(1);
        }
        if (exponentText.empty()) return std::nullopt;
        for (const char c : exponentText) {
            if (c < '0' || c > '9') return std::nullopt;
            // Far past any digit count a body can hold: the sign alone then decides.
            if (exponent < 1'000'000'000) exponent = exponent * 10 + (c - '0');
        }
        if (negativeExponent) exponent = -exponent;
    }
    // The significant digits, without leading zeros; `exponent` counts the ones after the point.
    std::string_view digits;
    std::size_t first = std::string_view::npos;
    std::size_t last = 0;
    bool seenPoint = false;
    bool seenDigit = false;
    for (std::size_t i = 0; i < mantissa.size(); ++i) {
        const char c = mantissa[i];
        if (c == '.' && !seenPoint) {
            seenPoint = true;
            continue;
        }
        if (c < '0' || c > '9') return std::nullopt;
        seenDigit = true;
        if (seenPoint) --exponent;
        if (c != '0') {
            if (first == std::string_view::npos) first = i;
            last = i;
        }
    }
    if (!seenDigit) return std::nullopt;
    // Only zeros were seen, so -0.0 or 0e99 is the integer 0.
    if (first == std::string_view::npos) return 0;  // zero, however written
    digits = mantissa.substr(first, last - first + 1);
    // Zeros at the end of the digits scale the value up: they move into the exponent.
    std::size_t afterLast = 0;  // digits after `last` (the trailing zeros), the point skipped
    for (std::size_t i = last + 1; i < mantissa.size(); ++i) afterLast += mantissa[i] != '.';
    exponent += static_cast<std::int64_t>(afterLast);
    std::size_t significant = 0;
    for (const char c : digits) significant += c != '.';
    // For 2.50 the exponent ends at -2 + 1 = -1, because the 5 after the point is not whole.
    if (exponent < 0) return std::nullopt;  // a digit other than zero after the point
    // 2^63 has 19 digits: anything longer cannot be in range.
    if (static_cast<std::int64_t>(significant) + exponent > 19) return std::nullopt;
    constexpr std::uint64_t highest = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    // A negative value may reach 2^63, because -2^63 is the lowest int64.
    const std::uint64_t limit = negative ? highest + 1 : highest;
    std::uint64_t magnitude = 0;
    auto append = [&](unsigned digit) {
        // magnitude * 10 + digit stays within limit exactly when magnitude is at most (limit -
        // digit) / 10; this is checked before multiplying so the unsigned value never wraps.
        if (magnitude > (limit - digit) / 10) return false;
        magnitude = magnitude * 10 + digit;
        return true;
    };
    for (const char c : digits) {
        if (c != '.' && !append(static_cast<unsigned>(c - '0'))) return std::nullopt;
    }
    for (std::int64_t i = 0; i < exponent; ++i) {
        if (!append(0)) return std::nullopt;
    }
    // 2^63 has no positive int64 form to negate, so the lowest int64 is returned directly.
    if (negative) return magnitude == highest + 1 ? std::numeric_limits<std::int64_t>::min() : -static_cast<std::int64_t>(magnitude);
    return static_cast<std::int64_t>(magnitude);
}

StrictJSONReader::StrictJSONReader(const nlohmann::json& value, std::string path)
    : object_(value), path_(std::move(path)) {
    if (!object_.is_object()) wrongKind("an object", object_, path_);
}

// Missing and null are treated alike and both give nullptr, while a present value is returned as a
// pointer into object_.
const nlohmann::json* StrictJSONReader::optional(std::string_view key) const {
    auto it = object_.find(std::string(key));
    if (it == object_.end() || it->is_null()) return nullptr;
    return &*it;
}

// A missing key is reported at the object's path, a null one at the key's own path.
const nlohmann::json& StrictJSONReader::required(std::string_view key) const {
    auto it = object_.find(std::string(key));
    if (it == object_.end()) {
        throw StrictJSONError("No value for key \"" + std::string(key) + "\" at " + quoted(path_));
    }
    if (it->is_null()) throw StrictJSONError("Expected a value at " + quoted(pathOf(key)) + " but found null");
    return *it;
}

std::string StrictJSONReader::text(std::string_view key) const { return strictText(required(key), pathOf(key)); }

bool StrictJSONReader::boolean(std::string_view key) const { return strictBoolean(required(key), pathOf(key)); }

double StrictJSONReader::number(std::string_view key) const { return strictNumber(required(key), pathOf(key)); }

std::int64_t StrictJSONReader::int64(std::string_view key) const {
    return strictWholeNumber(required(key), std::numeric_limits<std::int64_t>::min(),
                             std::numeric_limits<std::int64_t>::max(), pathOf(key));
}

// The cast keeps the value, since strictWholeNumber has already checked it against the int32
// range.
std::int32_t StrictJSONReader::int32(std::string_view key) const {
    return static_cast<std::int32_t>(strictWholeNumber(required(key), std::numeric_limits<std::int32_t>::min(),
                                                       std::numeric_limits<std::int32_t>::max(), pathOf(key)));
}

// For path cart and key total the result is cart.total; at the top level it is just total.
std::string StrictJSONReader::pathOf(std::string_view key) const {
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

double strictNumber(const nlohmann::json& value, const std::string& path) {
    if (!value.is_number()) wrongKind("a number", value, path);
    return value.get<double>();
}

std::int64_t strictWholeNumber(const nlohmann::json& value, std::int64_t lowest, std::int64_t highest,
                               const std::string& path) {
    auto outOfRange = [&] {
        return StrictJSONError("Number at " + quoted(path) + " is not a whole number from " +
                               std::to_string(lowest) + " to " + std::to_string(highest) + ": " + value.dump());
    };
    // nlohmann-json's parser stores non-negative integer literals as unsigned and negative ones as
    // signed, so both branches are needed. The highest < 0 test keeps a negative bound from being
    // cast to a huge unsigned one.
    if (value.is_number_unsigned()) {
        const auto number = value.get<std::uint64_t>();
        // For example, 3000000000 read with the int32 bounds is above highest and throws.
        if (highest < 0 || number > static_cast<std::uint64_t>(highest)) throw outOfRange();
        return static_cast<std::int64_t>(number);
    }
    if (value.is_number_integer()) {
        const auto number = value.get<std::int64_t>();
        if (number < lowest || number > highest) throw outOfRange();
        return number;
    }
    // parseReplyJSON turned every fraction or exponent whose text is a whole number within the
    // 64-bit range into an integer: what is left is not whole, or out of range.
    if (value.is_number_float()) throw outOfRange();
    // wrongKind never returns, so no value is needed after it.
    wrongKind("a number", value, path);
}

std::map<std::string, std::string> strictTextDictionary(const nlohmann::json& value, const std::string& path) {
    if (!value.is_object()) wrongKind("an object", value, path);
    std::map<std::string, std::string> dictionary;
    for (const auto& [key, text] : value.items()) {
        // Each member is checked under the path path.key, so a non-text value names its own
        // member.
        dictionary.emplace(key, strictText(text, path + '.' + key));
    }
    return dictionary;
}

void requireArray(const nlohmann::json& value, const std::string& path) {
    if (!value.is_array()) wrongKind("an array", value, path);
}

// For items and index 2 the result is items[2].
std::string elementPath(const std::string& path, std::size_t index) {
    return path + '[' + std::to_string(index) + ']';
}

json parseReplyJSON(std::span<const std::uint8_t> body) {
    // The bytes are viewed as characters in place, not copied.
    return parseReply(std::string_view(reinterpret_cast<const char*>(body.data()), body.size()));
}

json parseReplyJSON(std::string_view text) { return parseReply(text); }

}  // namespace velkora
