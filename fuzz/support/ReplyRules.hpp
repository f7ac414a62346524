#pragma once

#include "support/ExactDocument.hpp"

#include <nlohmann/json.hpp>

#include <optional>
#include <string>

namespace velkora::fuzz {

/// What a decoder must make of a body, worked out from the reply rules on the exact document,
/// independently of the library's decoders. The expected record is given as its view (see
/// RecordViews.hpp): the reply format with only the known members, optional members left out
/// when empty, integers as written and enumerations as their raw values.
struct Expectation {
    /// None: the decoder must refuse the body.
    std::optional<nlohmann::json> view;
    /// Why the body must be refused.
    std::string refusal;
    /// The body is an empty JSON array (the connect reply's one failure without a diagnostic).
    bool emptyArray = false;
};

/// The reply rules, one function per decoder. `document` is none when the bytes are not JSON.
class ReplyRules {
public:
    /// An array of connect reply elements, all valid and at least one; the view is the first.
    static Expectation connectReply(const std::optional<ExactDocument>& document);
    /// One incentive reply object.
    static Expectation incentiveReply(const std::optional<ExactDocument>& document);
    /// One product object.
    static Expectation product(const std::optional<ExactDocument>& document);
    /// One remote configuration object.
    static Expectation remoteConfigurationReply(const std::optional<ExactDocument>& document);
};

}  // namespace velkora::fuzz
