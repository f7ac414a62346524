#pragma once

// Included only where documents are read: it brings in nlohmann-json.
#include <nlohmann/json.hpp>

#include <cstddef>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <string_view>

namespace velkora::platform {

/// What a document may hold before it is refused.
struct JSONBounds {
    /// Objects and arrays inside one another. Every later step (writing a value back, walking
    /// it) may recurse once per level, so the bound keeps the stack small.
    std::size_t nesting = 256;
    /// Values of every kind (objects and arrays included, keys not): the tree costs about a
    /// hundred bytes per value, far more than its text.
    std::size_t values = std::numeric_limits<std::size_t>::max();
};

enum class JSONReadProblem { none, notJSON, tooDeep, tooManyValues };

/// A number written with a fraction or an exponent, as stored in the tree: from its double
/// and its exact text.
using JSONFloatReading = std::function<nlohmann::json(double value, const std::string& text)>;

/// Empties `value` from its leaves up. The JSON library's own teardown of a non-empty object or
/// array allocates a work list inside its noexcept destructor, so a failed allocation there ends
/// the process; a tree emptied this way frees its nodes without allocating.
void dismantleJSON(nlohmann::json& value) noexcept;

/// A tree that is dismantled, not torn down by the JSON library, when it goes.
struct DismantledJSON {
    nlohmann::json value;
    DismantledJSON() = default;
    explicit DismantledJSON(nlohmann::json tree) noexcept : value(std::move(tree)) {}
    ~DismantledJSON() { dismantleJSON(value); }
    DismantledJSON(const DismantledJSON&) = delete;
    DismantledJSON& operator=(const DismantledJSON&) = delete;
};

/// Deletes a tree the way DismantledJSON does: for trees held by a shared_ptr.
struct DismantlingDelete {
    void operator()(const nlohmann::json* value) const noexcept {
        dismantleJSON(const_cast<nlohmann::json&>(*value));
        delete value;
    }
};

/// `value`, shared, and dismantled when the last holder lets go.
inline std::shared_ptr<const nlohmann::json> sharedDismantled(nlohmann::json value) {
    return std::shared_ptr<const nlohmann::json>(new nlohmann::json(std::move(value)), DismantlingDelete{});
}

/// Parses one JSON document into `into` by nlohmann-json's own syntax rules and tree (a
/// repeated key keeps its last value), refusing it the moment it passes `bounds`: nothing past
/// the bound is built, and the parse itself never recurses. Without exceptions; on a problem
/// `into` is null and `parserMessage` (when given) holds the parser's description, which may
/// quote an excerpt of the input (logExcerpt).
JSONReadProblem readBoundedJSON(std::string_view text, const JSONBounds& bounds, nlohmann::json& into,
                                std::string* parserMessage = nullptr, const JSONFloatReading& floatReading = {});

}  // namespace velkora::platform
