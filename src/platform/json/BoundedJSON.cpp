/*
 * Builds a JSON tree from text while bounding the total number of values and the nesting depth.
 * readBoundedJSON runs nlohmann's SAX parser with a BoundedTreeBuilder. The builder puts each
 * value into the innermost open container, or at the root, and counts every scalar and container.
 * When a bound is exceeded it returns false, which stops the parse and records a problem and a
 * message. On success the new tree replaces `into`; on failure `into` becomes null.
 */
#include "platform/json/BoundedJSON.hpp"

#include "platform/operations/LogExcerpt.hpp"

#include <vector>

namespace velkora::platform {

namespace {

using nlohmann::json;

class BoundedTreeBuilder {
public:
    BoundedTreeBuilder(const JSONBounds& bounds, const JSONFloatReading& floatReading)
        : bounds_(bounds), floatReading_(floatReading) {}
    // A tree left behind by a failure, an exception included, goes without allocating.
    ~BoundedTreeBuilder() { dismantleJSON(root_); }
    BoundedTreeBuilder(const BoundedTreeBuilder&) = delete;
    BoundedTreeBuilder& operator=(const BoundedTreeBuilder&) = delete;

    bool null() { return put(nullptr); }
    bool boolean(bool value) { return put(value); }
    bool number_integer(json::number_integer_t value) { return put(value); }
    bool number_unsigned(json::number_unsigned_t value) { return put(value); }
    // When a float reading is set, the stored value comes from that callback, which receives both
    // the parsed double and the number's text as written.
    bool number_float(json::number_float_t value, const json::string_t& text) {
        if (floatReading_) return put(floatReading_(value, text));
        return put(value);
    }
    bool string(json::string_t& value) { return put(std::move(value)); }
    bool binary(json::binary_t& value) { return put(json::binary(std::move(value))); }
    bool start_object(std::size_t) { return open(json::value_t::object); }
    // operator[] creates the member now as null, and the next value is moved into it through
    // member_. If a key repeats, its member is reused, so the last value wins, but every value
    // still counts.
    bool key(json::string_t& name) {
        member_ = &(*open_.back())[name];
        return true;
    }
    bool end_object() {
        open_.pop_back();
        return true;
    }
    bool start_array(std::size_t) { return open(json::value_t::array); }
    bool end_array() {
        open_.pop_back();
        return true;
    }
    // Returning false makes sax_parse stop and return false.
    bool parse_error(std::size_t, const std::string& lastToken, const nlohmann::detail::exception& error) {
        problem_ = JSONReadProblem::notJSON;
        message_ = error.what();
        // The parser quotes the token it stopped in, '...', which may be most of the input (a
        // long string, a long number): an excerpt of it says where it stopped.
        const auto at = lastToken.empty() ? std::string::npos : message_.rfind(lastToken);
        // The token must sit between single quotes to be shortened; at > 0 and the end check keep
        // both quote reads inside message_.
        if (at != std::string::npos && at > 0 && message_[at - 1] == '\'' &&
            at + lastToken.size() < message_.size() && message_[at + lastToken.size()] == '\'') {
            message_.replace(at, lastToken.size(), logExcerpt(lastToken));
        }
        return false;
    }

    // Moving the root out leaves it null, so the destructor has nothing left to dismantle.
    json take() { return std::move(root_); }
    JSONReadProblem problem() const noexcept { return problem_; }
    const std::string& message() const noexcept { return message_; }

private:
    bool counted() {
        // Containers count too. [1,[2]] is four values, so with a bound of 3 the parse fails when
        // the 2 arrives.
        if (++values_ <= bounds_.values) return true;
        problem_ = JSONReadProblem::tooManyValues;
        message_ = "more than " + std::to_string(bounds_.values) + " values";
        return false;
    }
    bool open(json::value_t kind) {
        // Depth is checked before counting. With a nesting bound of 2, [[[]]] fails at the third
        // '[' because two containers are already open.
        if (open_.size() >= bounds_.nesting) {
            problem_ = JSONReadProblem::tooDeep;
            message_ = "nested deeper than " + std::to_string(bounds_.nesting) + " levels";
            return false;
        }
        if (!counted()) return false;
        open_.push_back(place(json(kind)));
        return true;
    }
    template <class Value>
    bool put(Value&& value) {
        if (!counted()) return false;
        place(json(std::forward<Value>(value)));
        return true;
    }
    json* place(json value) {
        if (open_.empty()) {
            root_ = std::move(value);
            return &root_;
        }
        if (open_.back()->is_array()) {
            // Only the innermost container gains members, and no open container lies inside it. So
            // the pointers in open_ stay valid even when this array reallocates.
            open_.back()->push_back(std::move(value));
            return &open_.back()->back();
        }
        *member_ = std::move(value);
        return member_;
    }

    const JSONBounds& bounds_;
    const JSONFloatReading& floatReading_;
    json root_;
    std::vector<json*> open_;  // the objects and arrays being filled, innermost last
    json* member_ = nullptr;   // the member whose key was read last
    std::size_t values_ = 0;
    JSONReadProblem problem_ = JSONReadProblem::none;
    std::string message_;
};

}  // namespace

void dismantleJSON(nlohmann::json& value) noexcept {
    // Depth is bounded by the reader's nesting bound. Each container is emptied once its members
    // are leaves or empty containers, whose teardown allocates nothing.
    if (auto* array = value.get_ptr<json::array_t*>()) {
        for (auto& member : *array) dismantleJSON(member);
        array->clear();
    } else if (auto* object = value.get_ptr<json::object_t*>()) {
        for (auto& member : *object) dismantleJSON(member.second);
        object->clear();
    }
}

JSONReadProblem readBoundedJSON(std::string_view text, const JSONBounds& bounds, nlohmann::json& into,
                                std::string* parserMessage, const JSONFloatReading& floatReading) {
    BoundedTreeBuilder builder(bounds, floatReading);
    const bool parsed = json::sax_parse(text.begin(), text.end(), &builder);
    if (!parsed || builder.problem() != JSONReadProblem::none) {
        dismantleJSON(into);
        into = nullptr;
        if (parserMessage != nullptr) *parserMessage = builder.message();
        // A parse that stopped with no problem recorded is still reported as notJSON.
        return builder.problem() == JSONReadProblem::none ? JSONReadProblem::notJSON : builder.problem();
    }
    dismantleJSON(into);
    into = builder.take();
    return JSONReadProblem::none;
}

}  // namespace velkora::platform
