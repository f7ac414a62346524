/*
 * Reads bytes with the JSON library's SAX parser into one flat node list in which each number
 * keeps its exact written value beside the double the library reads for it. The builder receives
 * parser events: add appends each node and links it to the innermost open container by index, open
 * and close push and pop that container stack, and key remembers the name that the next value is
 * stored under. Any callback that returns false stops the parse, so parse then gives no document.
 * The first node added is the top-level value, which is why root is nodes_.front().
 */
#include "support/ExactDocument.hpp"

#include "model/StrictJSONReader.hpp"

#include <nlohmann/json.hpp>

namespace velkora::fuzz {

/// Builds the flat node list from the events of the library parser's own tokenizer.
class ExactDocumentBuilder {
public:
    using json = nlohmann::json;

    explicit ExactDocumentBuilder(ExactDocument& document) : document_(document) {}

    bool null() { return add(ExactDocument::Node{}); }
    bool boolean(bool value) {
        ExactDocument::Node node;
        node.kind = ExactDocument::Kind::boolean;
        node.boolean = value;
        return add(std::move(node));
    }
    bool number_integer(json::number_integer_t value) {
        return addNumber(ExactNumber::fromInteger(value), static_cast<double>(value));
    }
    bool number_unsigned(json::number_unsigned_t value) {
        return addNumber(ExactNumber::fromUnsigned(value), static_cast<double>(value));
    }
    bool number_float(json::number_float_t value, const json::string_t& text) {
        return addNumber(ExactNumber::fromText(text), value);
    }
    bool string(json::string_t& value) {
        ExactDocument::Node node;
        node.kind = ExactDocument::Kind::string;
        node.string = std::move(value);
        return add(std::move(node));
    }
    bool binary(json::binary_t&) { return false; }  // not part of JSON text
    bool start_object(std::size_t) { return open(ExactDocument::Kind::object); }
    bool key(json::string_t& value) {
        key_ = std::move(value);
        return true;
    }
    bool end_object() { return close(); }
    bool start_array(std::size_t) { return open(ExactDocument::Kind::array); }
    bool end_array() { return close(); }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

private:
    bool addNumber(ExactNumber number, double parsed) {
        ExactDocument::Node node;
        node.kind = ExactDocument::Kind::number;
        node.number = std::move(number);
        node.parsed = parsed;
        return add(std::move(node));
    }

    // Appends a node and links it into the open container, if any. A document of more values
    // than a reply may hold is refused, as the library's reader refuses it.
    bool add(ExactDocument::Node node) {
        auto& nodes = document_.nodes_;
        // Checked before the push, so the list never exceeds the limit; returning false stops
        // sax_parse, and parse then gives no document.
        if (nodes.size() >= maximumReplyValues) return false;
        const std::size_t index = nodes.size();
        nodes.push_back(std::move(node));
        // Only the top-level value arrives with no container open.
        if (open_.empty()) return true;
        auto& parent = nodes[open_.back()];
        if (parent.kind == ExactDocument::Kind::array) {
            parent.elements.push_back(index);
            return true;
        }
        // A repeated key takes the new node's index in place: for {"a":1,"a":2} the object keeps
        // one member "a", at its first position, pointing at the node for 2. The node for 1 stays
        // in the list, unlinked.
        for (auto& [name, value] : parent.members) {
            if (name == key_) {
                value = index;
                return true;
            }
        }
        // key_ is moved from here; the next key event sets it again before the next member
        // arrives.
        parent.members.emplace_back(std::move(key_), index);
        return true;
    }

    bool open(ExactDocument::Kind kind) {
        if (open_.size() >= maximumReplyNesting) return false;  // nested deeper than a reply may be
        ExactDocument::Node node;
        node.kind = kind;
        // Taken before add, because add appends the new node at exactly this index.
        const std::size_t index = document_.nodes_.size();
        if (!add(std::move(node))) return false;
        // Pushed only after add succeeds, so a refused container never becomes the parent of later
        // values.
        open_.push_back(index);
        return true;
    }

    // Children were already linked as they arrived, so closing only leaves the container.
    bool close() {
        open_.pop_back();
        return true;
    }

    ExactDocument& document_;
    // Indices of the containers not yet closed, innermost last.
    std::vector<std::size_t> open_;
    std::string key_;
};

std::optional<ExactDocument> ExactDocument::parse(std::span<const std::uint8_t> bytes) {
    ExactDocument document;
    ExactDocumentBuilder builder(document);
    bool parsed = false;
    try {
        parsed = nlohmann::json::sax_parse(bytes.begin(), bytes.end(), &builder);
    } catch (const nlohmann::json::exception&) {
        parsed = false;
    }
    // The empty check keeps root() from reading an empty list.
    if (!parsed || document.nodes_.empty()) return std::nullopt;
    return document;
}

// Because add collapses repeated keys, the first match is the only one.
const ExactDocument::Node* ExactDocument::member(const Node& object, std::string_view key) const noexcept {
    for (const auto& [name, value] : object.members) {
        if (name == key) return &nodes_[value];
    }
    return nullptr;
}

}  // namespace velkora::fuzz
