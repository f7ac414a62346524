/*
 * Keeps header fields in a vector in first-seen order and finds a name by a linear scan with a
 * case-insensitive ASCII comparison, so lookup, set, add and remove take time that grows with the
 * field count. set and add keep the spelling a name first had. dictionary flattens the fields into
 * a sorted, case-sensitive map.
 */
#include "platform/http/HTTPHeaders.hpp"

#include <algorithm>

namespace velkora::platform {

namespace {
// Only ASCII letters are folded; other bytes, UTF-8 included, compare as they are.
char lower(char c) noexcept { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
}  // namespace

bool HTTPHeaders::sameName(std::string_view a, std::string_view b) noexcept {
    // Lengths are compared first, so "Accept" never matches "Accept-Language", while
    // "Content-Type" matches "content-type".
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return lower(x) == lower(y); });
}

HTTPHeaders::HTTPHeaders(std::initializer_list<Field> fields) {
    // Each field goes through set, so a later name that differs only in case replaces the earlier
    // value under the earlier spelling.
    for (const auto& [name, value] : fields) set(name, value);
}

HTTPHeaders::HTTPHeaders(const std::map<std::string, std::string>& fields) {
    for (const auto& [name, value] : fields) set(name, value);
}

std::vector<HTTPHeaders::Field>::iterator HTTPHeaders::find(std::string_view name) {
    return std::find_if(fields_.begin(), fields_.end(), [&](const Field& f) { return sameName(f.first, name); });
}

std::vector<HTTPHeaders::Field>::const_iterator HTTPHeaders::find(std::string_view name) const {
    return std::find_if(fields_.begin(), fields_.end(), [&](const Field& f) { return sameName(f.first, name); });
}

void HTTPHeaders::set(std::string_view name, std::string value) {
    if (auto it = find(name); it != fields_.end()) {
        // The stored name is left alone: set("content-type", …) on "Content-Type" keeps that
        // spelling.
        it->second = std::move(value);
    } else {
        fields_.emplace_back(std::string(name), std::move(value));
    }
}

void HTTPHeaders::add(std::string_view name, std::string_view value) {
    if (auto it = find(name); it != fields_.end()) {
        // add("Accept", "b") on a field "Accept: a" gives "a, b".
        it->second.append(", ").append(value);
    } else {
        fields_.emplace_back(std::string(name), std::string(value));
    }
}

void HTTPHeaders::remove(std::string_view name) {
    // Erases every field whose name matches, in one pass, and keeps the order of the rest.
    fields_.erase(
        std::remove_if(fields_.begin(), fields_.end(), [&](const Field& f) { return sameName(f.first, name); }),
        fields_.end());
}

void HTTPHeaders::update(const HTTPHeaders& other) {
    for (const auto& [name, value] : other) set(name, value);
}

std::optional<std::string> HTTPHeaders::value(std::string_view name) const {
    if (auto it = find(name); it != fields_.end()) return it->second;
    return std::nullopt;
}

std::map<std::string, std::string> HTTPHeaders::dictionary() const {
    // Map keys compare case-sensitively and in byte order, so the first-seen order is lost; among
    // equal keys the map keeps the first.
    return std::map<std::string, std::string>(fields_.begin(), fields_.end());
}

}  // namespace velkora::platform
