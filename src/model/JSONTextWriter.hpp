#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velkora {

/// Writes compact JSON text straight into a string, byte for byte what writing the same JSON
/// object with nlohmann-json gives, without building the object first: request bodies are
/// written on every call and the object would only be thrown away.
///
/// Callers write an object's members in ascending order of their names (the order in which
/// nlohmann-json keeps them). A text that is not UTF-8, or a number that is not finite, cannot
/// be written faithfully: the writer then fails, and what it wrote must not be used.
class JSONTextWriter {
public:
    explicit JSONTextWriter(std::string& out) : out_(out) {}

    bool ok() const noexcept { return ok_; }
    void fail() noexcept { ok_ = false; }

    void beginObject();
    /// The next member's name; its value follows.
    void member(std::string_view name);
    void endObject();
    void beginArray();
    void endArray();

    void text(std::string_view value);
    void number(double value);
    void integer(std::int64_t value);
    void null();

    /// An array of texts.
    void texts(const std::vector<std::string>& values);
    /// An object of texts, or null when there is none.
    void textObject(const std::optional<std::map<std::string, std::string>>& values);

private:
    void separate();

    std::string& out_;
    bool ok_ = true;
    bool needsComma_ = false;
};

/// The text `write` writes with a writer of its own; none when the writer failed.
template <typename Write>
std::optional<std::string> writtenJSON(Write&& write, std::size_t capacity = 0) {
    std::string text;
    text.reserve(capacity);
    JSONTextWriter writer(text);
    write(writer);
    if (!writer.ok()) return std::nullopt;
    return text;
}

}  // namespace velkora
