#pragma once

#include <cstddef>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velkora::platform {

/// HTTP header fields: names compare without regard to case, the first spelling and the
/// order of first appearance are kept.
class HTTPHeaders {
public:
    using Field = std::pair<std::string, std::string>;

    HTTPHeaders() = default;
    HTTPHeaders(std::initializer_list<Field> fields);
    HTTPHeaders(const std::map<std::string, std::string>& fields);  // NOLINT(google-explicit-constructor)

    /// The fields as given, in linear time; no two names may be the same field name.
    static HTTPHeaders fromDistinctFields(std::vector<Field> fields) {
        HTTPHeaders headers;
        headers.fields_ = std::move(fields);
        return headers;
    }

    /// Sets `name` to `value`, replacing any value it had.
    void set(std::string_view name, std::string value);
    /// Appends `value` to the field's value (", " between them), or adds the field.
    void add(std::string_view name, std::string_view value);
    void remove(std::string_view name);
    /// Sets every field of `other`, replacing the values of fields present in both.
    void update(const HTTPHeaders& other);

    std::optional<std::string> value(std::string_view name) const;
    bool contains(std::string_view name) const { return find(name) != fields_.end(); }

    bool empty() const noexcept { return fields_.empty(); }
    std::size_t size() const noexcept { return fields_.size(); }
    std::vector<Field>::const_iterator begin() const noexcept { return fields_.begin(); }
    std::vector<Field>::const_iterator end() const noexcept { return fields_.end(); }
    /// The fields as a text-to-text map.
    std::map<std::string, std::string> dictionary() const;

    friend bool operator==(const HTTPHeaders&, const HTTPHeaders&) = default;

    /// True when the two names are the same field name.
    static bool sameName(std::string_view a, std::string_view b) noexcept;

private:
    std::vector<Field>::iterator find(std::string_view name);
    std::vector<Field>::const_iterator find(std::string_view name) const;

    std::vector<Field> fields_;
};

}  // namespace velkora::platform
