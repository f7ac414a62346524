#pragma once

#include "support/ExactNumber.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velkora::fuzz {

/// A JSON document read with the same syntax rules as the library's parser, but keeping each
/// number as written, so the reply rules can be judged on exact values. Nodes live in one flat
/// list, so a deeply nested input cannot exhaust the stack when the document is destroyed.
class ExactDocument {
public:
    enum class Kind { null, boolean, number, string, array, object };

    struct Node {
        Kind kind = Kind::null;
        bool boolean = false;
        std::string string;
        ExactNumber number;
        double parsed = 0;  ///< the double the library's parser reads for this number
        std::vector<std::size_t> elements;
        /// A key written twice keeps its last value, as in the library's parser.
        std::vector<std::pair<std::string, std::size_t>> members;
    };

    /// None when the bytes are not one JSON value.
    static std::optional<ExactDocument> parse(std::span<const std::uint8_t> bytes);

    const Node& root() const noexcept { return nodes_.front(); }
    const Node& at(std::size_t index) const noexcept { return nodes_[index]; }
    /// The member's value, or null when the object has no such key.
    const Node* member(const Node& object, std::string_view key) const noexcept;

private:
    friend class ExactDocumentBuilder;
    std::vector<Node> nodes_;
};

}  // namespace velkora::fuzz
