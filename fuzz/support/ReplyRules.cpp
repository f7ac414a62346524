/*
 * Works out, from the exact parsed document alone, what each reply decoder must make of a body:
 * either a JSON view of the record it must produce, or a reason to refuse. Each public rule hands
 * a lambda to judge. For a missing document, judge returns "not JSON"; otherwise it runs the
 * lambda with a RuleReader. The view functions walk the document through that reader and build the
 * expected view as they go. The first broken rule throws Refusal, and judge turns it into a reason
 * with no view. Paths are joined from keys and [i] indices, so the reason names the member at
 * fault.
 */
#include "support/ReplyRules.hpp"

#include <cmath>
#include <cstdint>
#include <limits>

namespace velkora::fuzz {

namespace {

using json = nlohmann::json;
using Kind = ExactDocument::Kind;
using Node = ExactDocument::Node;

// These bounds are handed to whole. Members held as 64-bit integers get the full int64 range, and
// members held as 32-bit integers get the int32 range, so 2147483648 is refused for a 32-bit
// member.
constexpr std::int64_t int64Lowest = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t int64Highest = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t int32Lowest = std::numeric_limits<std::int32_t>::min();
constexpr std::int64_t int32Highest = std::numeric_limits<std::int32_t>::max();

// Thrown from the reading code and caught only in judge. It carries the reason already prefixed
// with its path.
struct Refusal {
    std::string reason;
};

// Reads a document by the rules: required members present, not null and of their kind, optional
// members absent or null or valid, other keys ignored. Throws Refusal at the first rule broken.
class RuleReader {
public:
    explicit RuleReader(const ExactDocument& document) : document_(document) {}

    // For example, refuse("", "empty array") gives "top level: empty array", and
    // refuse("currentTier.id", "missing") gives "currentTier.id: missing".
    [[noreturn]] static void refuse(const std::string& path, const std::string& why) {
        throw Refusal{(path.empty() ? std::string("top level") : path) + ": " + why};
    }

    void requireObject(const Node& node, const std::string& path) const {
        if (node.kind != Kind::object) refuse(path, "not an object");
    }
    void requireArray(const Node& node, const std::string& path) const {
        if (node.kind != Kind::array) refuse(path, "not an array");
    }

    // A missing key and a null value are both refused, but with different reasons. The kind check
    // is left to the caller, which passes the path of the member.
    const Node& required(const Node& object, const char* key, const std::string& path) const {
        const Node* value = document_.member(object, key);
        if (!value) refuse(join(path, key), "missing");
        if (value->kind == Kind::null) refuse(join(path, key), "null");
        return *value;
    }
    // Absent or null both read as no value.
    const Node* optional(const Node& object, const char* key) const {
        // Callers still run the kind check on what comes back, so an optional member that is
        // present with the wrong kind is refused, not skipped.
        const Node* value = document_.member(object, key);
        return value && value->kind != Kind::null ? value : nullptr;
    }

    std::string text(const Node& node, const std::string& path) const {
        if (node.kind != Kind::string) refuse(path, "not a string");
        return node.string;
    }
    bool boolean(const Node& node, const std::string& path) const {
        if (node.kind != Kind::boolean) refuse(path, "not true or false");
        return node.boolean;
    }
    // The kind is checked first. A number whose parsed double is infinite or NaN is then refused
    // as well.
    double finiteNumber(const Node& node, const std::string& path) const {
        if (node.kind != Kind::number) refuse(path, "not a number");
        if (!std::isfinite(node.parsed)) refuse(path, "not a finite number");
        return node.parsed;
    }

    // A whole number within [lowest, highest], judged on the number as written, whatever its
    // form (12, 12.0, 1.2e1, 1e18); the double a parser reads decides nothing.
    std::int64_t whole(const Node& node, std::int64_t lowest, std::int64_t highest, const std::string& path) const {
        // The checks run in order: kind, then the written form, then range. So 2.5 is reported as
        // not whole even when it is in range, 3000000000 for an int32 member is reported as out of
        // range, and 12.0 passes as 12.
        if (node.kind != Kind::number) refuse(path, "not a number");
        if (!node.number.isWhole()) refuse(path, "written value not whole");
        const auto value = node.number.wholeWithin(lowest, highest);
        if (!value) refuse(path, "out of range");
        return *value;
    }

    // Every value must be a string, and a refusal names the key, e.g.
    // "cartEligibleItems[0].attributes.color: not a string". An empty object gives {}.
    json textDictionary(const Node& node, const std::string& path) const {
        if (node.kind != Kind::object) refuse(path, "not an object");
        json dictionary = json::object();
        for (const auto& [key, index] : node.members) dictionary[key] = text(document_.at(index), join(path, key));
        return dictionary;
    }

    template <class Element>
    json list(const Node& node, const std::string& path, Element element) {
        requireArray(node, path);
        json elements = json::array();
        for (std::size_t i = 0; i < node.elements.size(); ++i) {
            elements.push_back(element(document_.at(node.elements[i]), path + '[' + std::to_string(i) + ']'));
        }
        return elements;
    }

    // An empty path stands for the top level, so top-level keys carry no leading dot: join("",
    // "sku") gives "sku", and join("currentTier", "id") gives "currentTier.id".
    static std::string join(const std::string& path, const std::string& key) {
        return path.empty() ? key : path + '.' + key;
    }

private:
    const ExactDocument& document_;
};

// Products: texts, finite numbers, a list of texts, a 32-bit whole quantity, attributes absent,
// null or an object of texts. A product's members may not be null, absent attributes apart.
json productView(RuleReader& reader, const ExactDocument& document, const Node& node, const std::string& path) {
    reader.requireObject(node, path);
    // Unlike required, this refuses only a missing member. A null member then fails the kind check
    // that follows, so "sku": null is refused as "sku: not a string".
    auto member = [&](const char* key) -> const Node& {
        const Node* value = document.member(node, key);
        if (!value) RuleReader::refuse(RuleReader::join(path, key), "missing");
        return *value;
    };
    json view = json::object();
    view["sku"] = reader.text(member("sku"), RuleReader::join(path, "sku"));
    view["productId"] = reader.text(member("productId"), RuleReader::join(path, "productId"));
    view["price"] = reader.finiteNumber(member("price"), RuleReader::join(path, "price"));
    view["listPrice"] = reader.finiteNumber(member("listPrice"), RuleReader::join(path, "listPrice"));
    view["brand"] = reader.text(member("brand"), RuleReader::join(path, "brand"));
    view["categories"] = reader.list(member("categories"), RuleReader::join(path, "categories"),
                                     [&](const Node& element, const std::string& at) {
                                         return json(reader.text(element, at));
                                     });
    view["quantity"] = reader.whole(member("quantity"), int32Lowest, int32Highest, RuleReader::join(path, "quantity"));
    // attributes is the only product member for which null is read as absent.
    if (const Node* attributes = reader.optional(node, "attributes")) {
        view["attributes"] = reader.textDictionary(*attributes, RuleReader::join(path, "attributes"));
    }
    return view;
}

json cappingView(RuleReader& reader, const Node& node, const std::string& path) {
    reader.requireObject(node, path);
    json view = json::object();
    // Both capping members are required, and the threshold may use the full int64 range.
    view["enabled"] = reader.boolean(reader.required(node, "enabled", path), RuleReader::join(path, "enabled"));
    view["threshold"] = reader.whole(reader.required(node, "threshold", path), int64Lowest, int64Highest,
                                     RuleReader::join(path, "threshold"));
    return view;
}

json triggerView(RuleReader& reader, const Node& node, const std::string& path) {
    reader.requireObject(node, path);
    json view = json::object();
    view["enabled"] = reader.boolean(reader.required(node, "enabled", path), RuleReader::join(path, "enabled"));
    view["value"] =
        reader.whole(reader.required(node, "value", path), int64Lowest, int64Highest, RuleReader::join(path, "value"));
    // Only the four kinds decode.
    view["triggerType"] =
        reader.whole(reader.required(node, "triggerType", path), 0, 3, RuleReader::join(path, "triggerType"));
    // A trigger's capping is optional, and null is read as absent. A capping inside an engagement
    // capping, by contrast, is required.
    if (const Node* capping = reader.optional(node, "capping")) {
        view["capping"] = cappingView(reader, *capping, RuleReader::join(path, "capping"));
    }
    return view;
}

json engagementCappingView(RuleReader& reader, const Node& node, const std::string& path) {
    reader.requireObject(node, path);
    json view = json::object();
    // Any kind number is kept as received.
    view["cappingType"] = reader.whole(reader.required(node, "cappingType", path), int64Lowest, int64Highest,
                                       RuleReader::join(path, "cappingType"));
    view["capping"] = cappingView(reader, reader.required(node, "capping", path), RuleReader::join(path, "capping"));
    return view;
}

json connectElementView(RuleReader& reader, const Node& node, const std::string& path) {
    reader.requireObject(node, path);
    json view = json::object();
    // engagement, variant and operation are each optional, so an element written as {} is valid
    // and gives {} as its view.
    if (const Node* engagement = reader.optional(node, "engagement")) {
        const std::string at = RuleReader::join(path, "engagement");
        reader.requireObject(*engagement, at);
        json part = json::object();
        part["id"] = reader.text(reader.required(*engagement, "id", at), RuleReader::join(at, "id"));
        part["operationId"] =
            reader.text(reader.required(*engagement, "operationId", at), RuleReader::join(at, "operationId"));
        if (const Node* triggers = reader.optional(*engagement, "triggers")) {
            // Each trigger gets its own indexed path, so a refusal points at the element at fault.
            part["triggers"] = reader.list(*triggers, RuleReader::join(at, "triggers"),
                                           [&](const Node& element, const std::string& elementPath) {
                                               return triggerView(reader, element, elementPath);
                                           });
        }
        if (const Node* cappings = reader.optional(*engagement, "engagementCappings")) {
            part["engagementCappings"] = reader.list(*cappings, RuleReader::join(at, "engagementCappings"),
                                                     [&](const Node& element, const std::string& elementPath) {
                                                         return engagementCappingView(reader, element, elementPath);
                                                     });
        }
        view["engagement"] = std::move(part);
    }
    if (const Node* variant = reader.optional(node, "variant")) {
        const std::string at = RuleReader::join(path, "variant");
        reader.requireObject(*variant, at);
        json part = json::object();
        part["name"] = reader.text(reader.required(*variant, "name", at), RuleReader::join(at, "name"));
        part["isControl"] =
            reader.boolean(reader.required(*variant, "isControl", at), RuleReader::join(at, "isControl"));
        part["isEngagementVisible"] = reader.boolean(reader.required(*variant, "isEngagementVisible", at),
                                                     RuleReader::join(at, "isEngagementVisible"));
        view["variant"] = std::move(part);
    }
    if (const Node* operation = reader.optional(node, "operation")) {
        const std::string at = RuleReader::join(path, "operation");
        reader.requireObject(*operation, at);
        json part = json::object();
        part["id"] = reader.text(reader.required(*operation, "id", at), RuleReader::join(at, "id"));
        part["name"] = reader.text(reader.required(*operation, "name", at), RuleReader::join(at, "name"));
        view["operation"] = std::move(part);
    }
    return view;
}

json discountView(RuleReader& reader, const Node& node, const std::string& path) {
    reader.requireObject(node, path);
    json view = json::object();
    // Any whole type in the int64 range is accepted; only the form in which it is expected changes
    // below.
    const std::int64_t type =
        reader.whole(reader.required(node, "type", path), int64Lowest, int64Highest, RuleReader::join(path, "type"));
    // Types 0 and 1 are expected as written. Any other type, e.g. 7 or -1, is expected as the
    // fixed value on this line rather than as written.
    view["type"] = type == 0 || type == 1 ? type : std::int64_t{397265};
    view["value"] =
        reader.whole(reader.required(node, "value", path), int32Lowest, int32Highest, RuleReader::join(path, "value"));
    return view;
}

json tierView(RuleReader& reader, const Node& node, const std::string& path) {
    reader.requireObject(node, path);
    // Builds member paths such as "nextTier.maxValue" for the reasons a tier gives.
    auto at = [&](const char* key) { return RuleReader::join(path, key); };
    auto int32Member = [&](const char* key) {
        return reader.whole(reader.required(node, key, path), int32Lowest, int32Highest, at(key));
    };
    json view = json::object();
    view["isFirstTier"] = reader.boolean(reader.required(node, "isFirstTier", path), at("isFirstTier"));
    view["isLastTier"] = reader.boolean(reader.required(node, "isLastTier", path), at("isLastTier"));
    // index may use the full int64 range, while the thresholds and the value bounds are limited to
    // int32.
    view["index"] = reader.whole(reader.required(node, "index", path), int64Lowest, int64Highest, at("index"));
    view["threshold"] = int32Member("threshold");
    view["previousThreshold"] = int32Member("previousThreshold");
    view["maxValue"] = int32Member("maxValue");
    view["minValue"] = int32Member("minValue");
    view["id"] = reader.text(reader.required(node, "id", path), at("id"));
    if (const Node* metadata = reader.optional(node, "metadata")) {
        view["metadata"] = reader.textDictionary(*metadata, at("metadata"));
    }
    // Members are read in this order, and the order decides which reason is reported when several
    // rules break at once. Here discountResult comes after metadata.
    view["discountResult"] = discountView(reader, reader.required(node, "discountResult", path), at("discountResult"));
    return view;
}

json incentiveView(RuleReader& reader, const ExactDocument& document, const Node& node) {
    reader.requireObject(node, "");
    json view = json::object();
    // Tiers are read before expirationDate, so a body that has both a bad tier and no
    // expirationDate is refused for the tier.
    if (const Node* tier = reader.optional(node, "currentTier")) view["currentTier"] = tierView(reader, *tier, "currentTier");
    if (const Node* tier = reader.optional(node, "nextTier")) view["nextTier"] = tierView(reader, *tier, "nextTier");
    view["expirationDate"] =
        reader.whole(reader.required(node, "expirationDate", ""), int64Lowest, int64Highest, "expirationDate");
    view["incentiveId"] = reader.whole(reader.required(node, "incentiveId", ""), int32Lowest, int32Highest, "incentiveId");
    // Both item lists follow the same product rules, with paths such as
    // "pageEligibleItems[1].price".
    for (const char* key : {"cartEligibleItems", "pageEligibleItems"}) {
        if (const Node* items = reader.optional(node, key)) {
            view[key] = reader.list(*items, key, [&](const Node& element, const std::string& path) {
                return productView(reader, document, element, path);
            });
        }
    }
    return view;
}

json remoteConfigurationView(RuleReader& reader, const Node& node) {
    reader.requireObject(node, "");
    json view = json::object();
    for (const char* key : {"baseUrl", "baseUrlPreprod", "baseTrackUrl", "baseTrackUrlPreprod", "baseCollectUrl",
                            "baseCollectUrlPreprod"}) {
        // Each host is optional; when it is present, it must be a string.
        if (const Node* host = reader.optional(node, key)) view[key] = reader.text(*host, key);
    }
    // A missing or null percent is expected as 0. A present percent must be a whole number within
    // int64.
    const Node* percent = reader.optional(node, "trackSessionPercent");
    view["trackSessionPercent"] =
        percent ? reader.whole(*percent, int64Lowest, int64Highest, "trackSessionPercent") : std::int64_t{0};
    return view;
}

template <class Rules>
Expectation judge(const std::optional<ExactDocument>& document, Rules rules) {
    Expectation expectation;
    if (!document) {
        expectation.refusal = "not JSON";
        return expectation;
    }
    RuleReader reader(*document);
    try {
        expectation.view = rules(reader, *document);
    } catch (const Refusal& refusal) {
        // Clearing the view keeps an expectation from holding both a partial view and a refusal.
        expectation.view.reset();
        expectation.refusal = refusal.reason;
    }
    return expectation;
}

}  // namespace

Expectation ReplyRules::connectReply(const std::optional<ExactDocument>& document) {
    Expectation expectation = judge(document, [](RuleReader& reader, const ExactDocument& doc) {
        const Node& root = doc.root();
        // Every element must be valid, though only the first is kept.
        json elements = reader.list(root, "", [&](const Node& element, const std::string& path) {
            return connectElementView(reader, element, path);
        });
        // This is reached only when the root is an array with no elements, since a bad element has
        // already thrown. The reason reads "top level: empty array".
        if (elements.empty()) RuleReader::refuse("", "empty array");
        return elements.front();
    });
    // emptyArray is true only for a root of [], and it is set alongside the refusal from the
    // rules. A non-array root, or an array with elements, leaves it false.
    expectation.emptyArray = document && document->root().kind == Kind::array && document->root().elements.empty();
    return expectation;
}

Expectation ReplyRules::incentiveReply(const std::optional<ExactDocument>& document) {
    return judge(document, [](RuleReader& reader, const ExactDocument& doc) {
        // The root must be one incentive object; the checks start with requireObject at the top
        // level.
        return incentiveView(reader, doc, doc.root());
    });
}

Expectation ReplyRules::product(const std::optional<ExactDocument>& document) {
    return judge(document, [](RuleReader& reader, const ExactDocument& doc) {
        // The root path is empty, so a product's refusals name bare keys such as "price: not a
        // number".
        return productView(reader, doc, doc.root(), "");
    });
}

Expectation ReplyRules::remoteConfigurationReply(const std::optional<ExactDocument>& document) {
    return judge(document, [](RuleReader& reader, const ExactDocument& doc) {
        // With no top-level members present, the expected view holds only trackSessionPercent, set
        // to 0.
        return remoteConfigurationView(reader, doc.root());
    });
}

}  // namespace velkora::fuzz
