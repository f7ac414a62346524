#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>

namespace velkora {

/// A reply that does not have the expected shape. Raised only inside the reply decoders and
/// caught at their entry; its text is the description the parse operations log.
class StrictJSONError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

/// The one reader of the services' replies (connect, incentive, products, remote
/// configuration). Reads the members of one JSON object by the services' strict rules: exact
/// keys, a required member present, not null and of its kind, whole numbers within the
/// member's width, Booleans only true or false, other keys ignored. Every failure raises
/// StrictJSONError naming the member's path ("[0].variant.isControl"), so the log says what
/// was wrong.
///
/// Whole numbers are judged from the number as written, not from the double a parser rounds
/// it to: only a tree made by parseReplyJSON may be read.
class StrictJSONReader {
public:
    /// `path` names `value` in failure descriptions; empty for the top level.
    StrictJSONReader(const nlohmann::json& value, std::string path);

    /// The member's value; fails when the key is absent or its value is null.
    const nlohmann::json& required(std::string_view key) const;
    /// The member's value, or null when the key is absent or its value is null.
    const nlohmann::json* optional(std::string_view key) const;

    std::string text(std::string_view key) const;
    bool boolean(std::string_view key) const;
    /// Any number: an integer or one written with a fraction or exponent.
    double number(std::string_view key) const;
    std::int64_t int64(std::string_view key) const;
    std::int32_t int32(std::string_view key) const;

    /// The path of a member of this object, for nested readers and descriptions.
    std::string pathOf(std::string_view key) const;

private:
    const nlohmann::json& object_;
    std::string path_;
};

/// The value-level rules, for list elements and optional members.
std::string strictText(const nlohmann::json& value, const std::string& path);
bool strictBoolean(const nlohmann::json& value, const std::string& path);
double strictNumber(const nlohmann::json& value, const std::string& path);
/// A whole number within [lowest, highest], as written: "12", "12.0", "1.2e1", "-5E0", "1e18" and
/// "9007199254740993.0" count; "2.5", "2.0000000000000001" and "1e30" do not, nor does anything
/// that is not a number.
std::int64_t strictWholeNumber(const nlohmann::json& value, std::int64_t lowest, std::int64_t highest,
                               const std::string& path);
/// An object whose values are all texts.
std::map<std::string, std::string> strictTextDictionary(const nlohmann::json& value, const std::string& path);
/// Fails unless `value` is an array.
void requireArray(const nlohmann::json& value, const std::string& path);
/// The path of the element at `index` of the array at `path`.
std::string elementPath(const std::string& path, std::size_t index);

/// The value of a number written with a fraction or an exponent (one JSON number token) when
/// the text is a whole number within the 64-bit signed range, worked out in exact decimal
/// arithmetic (never through a double); none otherwise.
std::optional<std::int64_t> exactWholeNumber(std::string_view numberText) noexcept;

/// Bounds of one reply, enforced while it is parsed, before its tree is built: a deeper reply,
/// or one of more values, fails as a reply that is not valid JSON. Real replies nest a few
/// levels and hold some hundreds of values; the tree costs up to about a hundred bytes a value.
inline constexpr std::size_t maximumReplyNesting = 256;
inline constexpr std::size_t maximumReplyValues = 200'000;

/// Parses a reply body for StrictJSONReader, within the bounds above. A number written with a fraction or an exponent
/// becomes an integer when exactWholeNumber gives it a value, and stays a floating-point number
/// (which no integer member accepts) otherwise. Fails with the parser's description when the
/// bytes are not one JSON value (a zero-length body included) or pass a bound.
nlohmann::json parseReplyJSON(std::span<const std::uint8_t> body);
nlohmann::json parseReplyJSON(std::string_view text);

}  // namespace velkora
