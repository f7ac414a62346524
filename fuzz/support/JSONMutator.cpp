/*
 * A custom libFuzzer mutator: it parses the input as JSON, picks one value (leaves more often than
 * containers) and replaces it, nudges it or changes its container, using the format's keys and
 * edge values. Edge values enter as string placeholders that are swapped for raw text after
 * dumping, so numbers a double cannot hold survive. It falls back to LLVMFuzzerMutate on one call
 * in eight, on input that is not JSON or nests too deep, and when the result exceeds maxSize.
 * Mutation holds the seeded generator and the placeholder table; slotsOf flattens the document for
 * picking.
 */
#include "support/JSONMutator.hpp"

#include <nlohmann/json.hpp>

#include <cctype>
#include <cstring>
#include <optional>
#include <random>
#include <string_view>
#include <utility>

// libFuzzer's built-in byte-level mutator, used as the fallback.
extern "C" std::size_t LLVMFuzzerMutate(std::uint8_t* data, std::size_t size, std::size_t maxSize);

namespace velkora::fuzz {

namespace {

using json = nlohmann::json;

// Values at the edges of the reply rules, as raw JSON text: a double cannot carry most of them.
constexpr std::string_view numberEdges[] = {
    "0", "-0", "1", "-1", "2", "3", "4", "-2", "7", "0.5", "2.5", "2.0", "1e0", "3e0", "-0.0", "1e2", "1E+2",
    "255", "256", "32767", "32768", "65536", "2147483647", "2147483648", "2147483647.0", "-2147483648",
    "-2147483649", "4294967295", "4294967296", "9007199254740991", "9007199254740992", "9007199254740993",
    "9007199254740992.0", "9007199254740993.0", "9007199254740995.0", "1e15", "1e16", "1e18", "1e19",
    "9223372036854775807", "9223372036854775808", "-9223372036854775808", "-9223372036854775809",
    "9223372036854775807.0", "-9223372036854775808.0", "-9.2233720368547758e18", "18446744073709551615",
    "18446744073709551616", "1e308", "1.7976931348623157e308", "5e-324", "1e-400", "397265", "397264",
};
constexpr std::string_view otherEdges[] = {
    "true", "false", "null", "\"\"", "\"0\"", "\"1\"", "\"true\"", "\"null\"", "{}", "[]", "[null]", "[\"\"]", "[{}]",
    "{\"\":\"\"}", "{\"k\":1}", "\"\\u0000\"", "\"\\ud83d\\ude00\"", "\"\\u00e9\"",
};

constexpr std::size_t maxDepth = 64;
// Limits the size of a copied value, so that copying cannot make a document grow without bound.
constexpr std::size_t maxCopyBytes = 1024;

struct Slot {
    json* node;
    // The container is kept so that the last mutation case can change the structure around a
    // picked value.
    json* parent;  // null for the top level
};

class Mutation {
public:
    // keys_ refers to the mutator's own list, which outlives every Mutation built in mutate.
    Mutation(unsigned seed, const std::vector<std::string>& keys) : random_(seed), keys_(keys) {}

    // bound must be at least 1; each call here passes a non-empty size or a constant.
    std::size_t below(std::size_t bound) { return std::uniform_int_distribution<std::size_t>(0, bound - 1)(random_); }

    // A placeholder that the final text replaces with `raw`.
    json raw(std::string_view text) {
        // The \x01 framing makes "raw1" unable to match the start of "raw10". dump writes it
        // escaped, and placeholder.dump() records that very escaped, quoted text for text() to
        // search for.
        json placeholder = "\x01raw" + std::to_string(raws_.size()) + '\x01';
        raws_.emplace_back(placeholder.dump(), std::string(text));
        return placeholder;
    }
    json numberEdgeValue() { return raw(numberEdges[below(std::size(numberEdges))]); }
    json edgeValue() {
        const std::size_t pick = below(std::size(numberEdges) + std::size(otherEdges));
        return raw(pick < std::size(numberEdges) ? numberEdges[pick] : otherEdges[pick - std::size(numberEdges)]);
    }

    const std::string& key() { return keys_[below(keys_.size())]; }

    // The text of a document, with each placeholder replaced by its raw value.
    std::string text(const json& document) const {
        // The replace handler keeps strings from mutated input that are not valid UTF-8 from
        // throwing.
        std::string text = document.dump(-1, ' ', false, json::error_handler_t::replace);
        for (const auto& [placeholder, value] : raws_) {
            const auto at = text.find(placeholder);
            if (at != std::string::npos) text.replace(at, placeholder.size(), value);
        }
        return text;
    }

    // A number nudged across a nearby bound, or written another way.
    json nudged(const json& number) {
        // The number becomes whole decimal text, with a float truncated toward zero. Parsing that
        // text into __int128 lets ±1 cross the 64-bit bounds: 18446744073709551615 + 1 is written
        // as 18446744073709551616.
        std::string whole;
        if (number.is_number_unsigned()) {
            whole = std::to_string(number.get<std::uint64_t>());
        } else if (number.is_number_integer()) {
            whole = std::to_string(number.get<std::int64_t>());
        } else {
            const double value = number.get<double>();
            // Staying inside ±1e18 keeps the cast to std::int64_t defined; other floats get an
            // edge value instead.
            if (!(value > -1e18 && value < 1e18)) return edgeValue();
            whole = std::to_string(static_cast<std::int64_t>(value));
        }
        __int128 value = 0;
        for (char digit : whole) {
            if (digit != '-') value = value * 10 + (digit - '0');
        }
        if (whole.front() == '-') value = -value;
        // Weights out of ten: three for +1, two for -1, one each for negation, ".0", ".5" and
        // "e0", and one for eleven appended zeros, so "7" becomes "700000000000".
        switch (below(10)) {
            case 0:
            case 1:
            case 2: return raw(toText(value + 1));
            case 3:
            case 4: return raw(toText(value - 1));
            case 5: return raw(toText(-value));
            case 6: return raw(whole + ".0");
            case 7: return raw(whole + ".5");
            case 8: return raw(whole + "e0");
            default: return raw(whole + "00000000000");
        }
    }

private:
    static std::string toText(__int128 value) {
        if (value == 0) return "0";
        const bool negative = value < 0;
        // Negating in unsigned arithmetic keeps the lowest __int128 from overflowing; digits are
        // produced least significant first.
        unsigned __int128 magnitude = negative ? -static_cast<unsigned __int128>(value) : value;
        std::string digits;
        while (magnitude) {
            digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(magnitude % 10)));
            magnitude /= 10;
        }
        return negative ? '-' + digits : digits;
    }

    std::minstd_rand random_;
    const std::vector<std::string>& keys_;
    std::vector<std::pair<std::string, std::string>> raws_;
};

// Every value of the document with its container, breadth first; none when it nests too deep
// for the recursive parts of the JSON library.
std::optional<std::vector<Slot>> slotsOf(json& document) {
    // Breadth first, with depths kept in a parallel vector. Slots are appended while they are
    // walked by index, and the document is not changed during the walk, so the stored pointers
    // stay valid.
    std::vector<Slot> slots{{&document, nullptr}};
    std::vector<std::size_t> depths{0};
    for (std::size_t i = 0; i < slots.size(); ++i) {
        json& node = *slots[i].node;
        if (!node.is_structured()) continue;
        // Only containers are checked, so a scalar may sit exactly at maxDepth.
        if (depths[i] >= maxDepth) return std::nullopt;
        for (auto& child : node) {
            slots.push_back({&child, &node});
            depths.push_back(depths[i] + 1);
        }
    }
    return slots;
}

void mutateObject(json& object, Mutation& mutation) {
    switch (mutation.below(4)) {
        case 0:  // drop a member
            if (!object.empty()) {
                auto it = object.begin();
                std::advance(it, static_cast<std::ptrdiff_t>(mutation.below(object.size())));
                object.erase(it);
                return;
            }
            // An empty object gets a member added instead.
            [[fallthrough]];
        case 1:  // add a member of the format, or replace it, with an edge value
            object[mutation.key()] = mutation.edgeValue();
            return;
        case 2: {  // rename a member: another key of the format, or one letter's case flipped
            if (object.empty()) return;
            auto it = object.begin();
            std::advance(it, static_cast<std::ptrdiff_t>(mutation.below(object.size())));
            std::string name = it.key();
            // The value is moved out before the erase so that it survives.
            json value = std::move(it.value());
            object.erase(it);
            if (mutation.below(2) == 0 && !name.empty()) {
                char& letter = name[mutation.below(name.size())];
                // Non-letters are left unchanged by toupper and tolower, so the "flip" may leave
                // the name as it was.
                letter = static_cast<char>(std::isupper(static_cast<unsigned char>(letter))
                                               ? std::tolower(static_cast<unsigned char>(letter))
                                               : std::toupper(static_cast<unsigned char>(letter)));
            } else {
                name = mutation.key();
            }
            // If the new name already exists, that member's value is overwritten and the object
            // loses one member.
            object[name] = std::move(value);
            return;
        }
        default:  // a member becomes null
            if (!object.empty()) {
                auto it = object.begin();
                std::advance(it, static_cast<std::ptrdiff_t>(mutation.below(object.size())));
                it.value() = nullptr;
            }
            return;
    }
}

void mutateArray(json& array, Mutation& mutation) {
    if (array.empty()) {
        // An empty array grows by one element: an empty object or an edge value.
        array.push_back(mutation.below(2) == 0 ? json::object() : mutation.edgeValue());
        return;
    }
    const std::size_t index = mutation.below(array.size());
    switch (mutation.below(3)) {
        case 0:
            array.erase(array.begin() + static_cast<std::ptrdiff_t>(index));
            return;
        case 1:
            if (array[index].dump().size() <= maxCopyBytes) {
                // The copy goes to one of size + 1 positions, the end included.
                array.insert(array.begin() + static_cast<std::ptrdiff_t>(mutation.below(array.size() + 1)),
                             json(array[index]));
            }
            return;
        default:
            array.clear();
            return;
    }
}

}  // namespace

JSONMutator::JSONMutator(std::initializer_list<const char*> keys) : keys_(keys.begin(), keys.end()) {
    // Keeps key() from ever picking from an empty list.
    if (keys_.empty()) keys_.emplace_back("key");
}

std::size_t JSONMutator::mutate(std::uint8_t* data, std::size_t size, std::size_t maxSize, unsigned seed) const {
    Mutation mutation(seed, keys_);
    // Now and then a byte-level mutation, so the JSON syntax itself keeps being explored.
    if (mutation.below(8) == 0) return LLVMFuzzerMutate(data, size, maxSize);
    // With exceptions off, text that is not JSON comes back as a discarded value instead of
    // throwing.
    json document = json::parse(data, data + size, nullptr, false);
    if (document.is_discarded()) return LLVMFuzzerMutate(data, size, maxSize);
    auto slots = slotsOf(document);
    if (!slots) return LLVMFuzzerMutate(data, size, maxSize);

    // Most rules are about one value, so values are picked more often than containers.
    std::vector<std::size_t> values;
    for (std::size_t i = 0; i < slots->size(); ++i) {
        if (!(*slots)[i].node->is_structured()) values.push_back(i);
    }
    // Three picks in four take a leaf when there is one; otherwise any slot may be chosen,
    // containers and the root included.
    const Slot slot = !values.empty() && mutation.below(4) != 0 ? (*slots)[values[mutation.below(values.size())]]
                                                                : (*slots)[mutation.below(slots->size())];
    json& node = *slot.node;
    // A number is most often moved just across a nearby bound.
    switch (node.is_number() && mutation.below(2) == 0 ? 1 : mutation.below(5)) {
        case 0:
            node = node.is_number() && mutation.below(2) == 0 ? mutation.numberEdgeValue() : mutation.edgeValue();
            break;
        case 1:
            node = node.is_number() ? mutation.nudged(node) : mutation.edgeValue();
            break;
        case 2:
            if (node.is_object()) {
                mutateObject(node, mutation);
            } else if (node.is_array()) {
                mutateArray(node, mutation);
            } else {
                node = mutation.edgeValue();
            }
            break;
        case 3: {  // a copy of another value of the document takes this one's place
            const json& other = *(*slots)[mutation.below(slots->size())].node;
            if (&other != &node && other.dump().size() <= maxCopyBytes) {
                // The copy is made before the assignment because other may lie inside node, for
                // example when node is the root, and assigning would destroy it.
                json copy = other;
                node = std::move(copy);
            }
            break;
        }
        default:  // a container's structure changes
            // Changing the parent may erase the picked node itself, so node is not used after
            // this. The root has no parent and is simply replaced.
            if (slot.parent && slot.parent->is_object()) {
                mutateObject(*slot.parent, mutation);
            } else if (slot.parent && slot.parent->is_array()) {
                mutateArray(*slot.parent, mutation);
            } else {
                node = mutation.edgeValue();
            }
            break;
    }
    const std::string text = mutation.text(document);
    // An over-long result is dropped in favour of a byte-level mutation.
    if (text.size() > maxSize) return LLVMFuzzerMutate(data, size, maxSize);
    std::memcpy(data, text.data(), text.size());
    // No terminator is written; libFuzzer reads exactly the returned size.
    return text.size();
}

}  // namespace velkora::fuzz
