#include "model/StrictJSONReader.hpp"

#include <nlohmann/json.hpp>

#include <cmath>
#include <limits>
#include <vector>

namespace velkora {

namespace {

using nlohmann::json;

std::string quoted(const std::string& path) { return path.empty() ? std::string("the top level") : '"' + path + '"'; }

[[noreturn]] void wrongKind(const char* expected, const json& value, const std::string& path) {
    throw StrictJSONError(std::string("Expected ") + expected + " at " + quoted(path) + " but found " +
                          value.type_name());
}

// Builds the tree as nlohmann-json's own parser does (a repeated key keeps its last value),
// except for numbers written with a fraction or an exponent, which are judged on their text.
class ReplyTreeBuilder {
public:
    bool null() { return put(nullptr); }
    bool boolean(bool value) { return put(value); }
    bool number_integer(json::number_integer_t value) { return put(value); }
    bool number_unsigned(json::number_unsigned_t value) { return put(value); }
    bool number_float(json::number_float_t value, const json::string_t& text) {
        if (const auto whole = exactWholeNumber(text)) return put(*whole);
        return put(value);
    }
    bool string(json::string_t& value) { return put(std::move(value)); }
    bool binary(json::binary_t& value) { return put(json::binary(std::move(value))); }
    bool start_object(std::size_t) {
        open_.push_back(place(json::value_t::object));
        return true;
    }
    bool key(json::string_t& name) {
        member_ = &(*open_.back())[name];
        return true;
    }
    bool end_object() {
        open_.pop_back();
        return true;
    }
    bool start_array(std::size_t) {
        open_.push_back(place(json::value_t::array));
        return true;
    }
    bool end_array() {
        open_.pop_back();
        return true;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& error) {
        error_ = error.what();
        return false;
    }

    json take() { return std::move(root_); }
    const std::string& error() const noexcept { return error_; }

private:
    template <class Value>
    bool put(Value&& value) {
        place(json(std::forward<Value>(value)));
        return true;
    }
    json* place(json value) {
        if (open_.empty()) {
            root_ = std::move(value);
            return &root_;
        }
        if (open_.back()->is_array()) {
            open_.back()->push_back(std::move(value));
            return &open_.back()->back();
        }
        *member_ = std::move(value);
        return member_;
    }

    json root_;
    std::vector<json*> open_;  // the objects and arrays being filled, innermost last
    json* member_ = nullptr;   // the member whose key was read last
    std::string error_;
};

template <class Iterator>
json parseReply(Iterator first, Iterator last) {
    ReplyTreeBuilder builder;
    if (!json::sax_parse(first, last, &builder) || !builder.error().empty()) {
        throw StrictJSONError(std::string("The data is not valid JSON: ") + builder.error());
    }
    return builder.take();
}

}  // namespace

std::optional<std::int64_t> exactWholeNumber(std::string_view text) noexcept {
    // value = digits x 10^exponent, from "-ddd.ddde+dd".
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
    std::string digits;
    bool seenPoint = false;
    for (const char c : mantissa) {
        if (c == '.' && !seenPoint) {
            seenPoint = true;
        } else if (c >= '0' && c <= '9') {
            if (!(digits.empty() && c == '0')) digits += c;  // leading zeros say nothing
            if (seenPoint) --exponent;
        } else {
            return std::nullopt;
        }
    }
    while (!digits.empty() && digits.back() == '0') {
        digits.pop_back();
        ++exponent;
    }
    if (digits.empty()) return 0;  // zero, however written
    if (exponent < 0) return std::nullopt;  // a digit after the point that is not zero
    constexpr std::uint64_t exactLimit = std::uint64_t{1} << 53;  // 9007199254740992: 16 digits
    if (static_cast<std::int64_t>(digits.size()) + exponent > 16) return std::nullopt;
    std::uint64_t magnitude = 0;
    for (const char c : digits) magnitude = magnitude * 10 + static_cast<std::uint64_t>(c - '0');
    for (std::int64_t i = 0; i < exponent; ++i) magnitude *= 10;
    if (magnitude > exactLimit) return std::nullopt;
    const auto value = static_cast<std::int64_t>(magnitude);
    return negative ? -value : value;
}

StrictJSONReader::StrictJSONReader(const nlohmann::json& value, std::string path)
    : object_(value), path_(std::move(path)) {
    if (!object_.is_object()) wrongKind("an object", object_, path_);
}

const nlohmann::json* StrictJSONReader::optional(std::string_view key) const {
    auto it = object_.find(std::string(key));
    if (it == object_.end() || it->is_null()) return nullptr;
    return &*it;
}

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

std::int32_t StrictJSONReader::int32(std::string_view key) const {
    return static_cast<std::int32_t>(strictWholeNumber(required(key), std::numeric_limits<std::int32_t>::min(),
                                                       std::numeric_limits<std::int32_t>::max(), pathOf(key)));
}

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
    if (value.is_number_unsigned()) {
        const auto number = value.get<std::uint64_t>();
        if (highest < 0 || number > static_cast<std::uint64_t>(highest)) throw outOfRange();
        return static_cast<std::int64_t>(number);
    }
    if (value.is_number_integer()) {
        const auto number = value.get<std::int64_t>();
        if (number < lowest || number > highest) throw outOfRange();
        return number;
    }
    // parseReplyJSON turned every fraction or exponent whose text is a whole number within 2^53
    // into an integer: what is left is not whole, or too large to have been read exactly.
    if (value.is_number_float()) throw outOfRange();
    wrongKind("a number", value, path);
}

std::map<std::string, std::string> strictTextDictionary(const nlohmann::json& value, const std::string& path) {
    if (!value.is_object()) wrongKind("an object", value, path);
    std::map<std::string, std::string> dictionary;
    for (const auto& [key, text] : value.items()) {
        dictionary.emplace(key, strictText(text, path + '.' + key));
    }
    return dictionary;
}

void requireArray(const nlohmann::json& value, const std::string& path) {
    if (!value.is_array()) wrongKind("an array", value, path);
}

std::string elementPath(const std::string& path, std::size_t index) {
    return path + '[' + std::to_string(index) + ']';
}

json parseReplyJSON(std::span<const std::uint8_t> body) { return parseReply(body.begin(), body.end()); }

json parseReplyJSON(std::string_view text) { return parseReply(text.begin(), text.end()); }

}  // namespace velkora
