/*
 * Turns decoded records back into JSON views in their reply format, so that they can be compared
 * with the views ReplyRules expects from the raw body. Each viewOf builds an object member by
 * member and adds an optional member only when the record holds one. Nested parts go through the
 * other overloads: an incentive reply uses the tier and product views, and a tier uses the
 * incentive-result view. Two local helpers cover string dictionaries and cappings. bytesOf hands a
 * text to decoders as a byte span.
 */
#include "support/RecordViews.hpp"

namespace velkora::fuzz {

namespace {

using json = nlohmann::json;

// Each entry is copied as a string member. An empty map gives {} rather than nothing, so a
// dictionary that is present but empty stays present in the view.
json dictionaryView(const std::map<std::string, std::string>& dictionary) {
    json view = json::object();
    for (const auto& [key, value] : dictionary) view[key] = value;
    return view;
}

// Shared by trigger cappings and engagement cappings, so both are written with the same two
// members.
json cappingView(const VelkoraCapping& capping) {
    return json{{"enabled", capping.enabled()}, {"threshold", capping.threshold()}};
}

}  // namespace

json viewOf(const VelkoraConnectResponse& reply) {
    json view = json::object();
    // The engagement is written only when the reply holds one. Inside it, triggers and
    // engagementCappings are added only when held, so a missing list and an empty list give
    // different views: the key is left out for the first and written as [] for the second.
    if (const auto& engagement = reply.engagement()) {
        json part{{"id", engagement->id()}, {"operationId", engagement->operationId()}};
        if (const auto& triggers = engagement->triggers()) {
            json list = json::array();
            for (const auto& trigger : *triggers) {
                json element{{"enabled", trigger.enabled()},
                             {"value", trigger.value()},
                             {"triggerType", static_cast<std::int64_t>(trigger.triggerType())}};
                if (const auto& capping = trigger.capping()) element["capping"] = cappingView(*capping);
                list.push_back(std::move(element));
            }
            part["triggers"] = std::move(list);
        }
        if (const auto& cappings = engagement->engagementCappings()) {
            json list = json::array();
            for (const auto& capping : *cappings) {
                // The capping type goes in as held, and the nested capping uses the same helper as
                // trigger cappings.
                list.push_back(json{{"cappingType", capping.cappingType()}, {"capping", cappingView(capping.capping())}});
            }
            part["engagementCappings"] = std::move(list);
        }
        view["engagement"] = std::move(part);
    }
    if (const auto& variant = reply.variant()) {
        view["variant"] = json{{"name", variant->name()},
                               {"isControl", variant->isControl()},
                               {"isEngagementVisible", variant->isEngagementVisible()}};
    }
    if (const auto& operation = reply.operation()) {
        view["operation"] = json{{"id", operation->id()}, {"name", operation->name()}};
    }
    return view;
}

// rawValue writes the enumeration as its raw value instead of a name, matching the form the rules
// expect.
json viewOf(const VelkoraIncentiveResult& result) {
    return json{{"type", VelkoraIncentiveResult::rawValue(result.type())}, {"value", result.value()}};
}

json viewOf(const VelkoraTier& tier) {
    json view{{"isFirstTier", tier.isFirstTier()},
              {"isLastTier", tier.isLastTier()},
              {"index", tier.index()},
              {"threshold", tier.threshold()},
              {"previousThreshold", tier.previousThreshold()},
              {"maxValue", tier.maxValue()},
              {"minValue", tier.minValue()},
              {"id", tier.id()},
              {"discountResult", viewOf(tier.discountResult())}};
    if (const auto& metadata = tier.metadata()) view["metadata"] = dictionaryView(*metadata);
    return view;
}

json viewOf(const VelkoraProduct& product) {
    json view{{"sku", product.sku()},
              {"productId", product.productId()},
              {"price", product.price()},
              {"listPrice", product.listPrice()},
              {"brand", product.brand()},
              {"categories", product.categories()},
              {"quantity", product.quantity()}};
    if (const auto& attributes = product.attributes()) view["attributes"] = dictionaryView(*attributes);
    return view;
}

json viewOf(const VelkoraIncentiveResponse& reply) {
    json view{{"expirationDate", reply.expirationDate()}, {"incentiveId", reply.incentiveId()}};
    // The current tier and the next tier are optional on their own, so either one may be missing
    // from the view.
    if (const auto& tier = reply.currentTier()) view["currentTier"] = viewOf(*tier);
    if (const auto& tier = reply.nextTier()) view["nextTier"] = viewOf(*tier);
    // Builds the product array for both item lists. An empty list gives [], which still differs
    // from a missing list.
    auto products = [](const std::vector<VelkoraProduct>& list) {
        json view = json::array();
        for (const auto& product : list) view.push_back(viewOf(product));
        return view;
    };
    if (const auto& items = reply.cartEligibleItems()) view["cartEligibleItems"] = products(*items);
    if (const auto& items = reply.pageEligibleItems()) view["pageEligibleItems"] = products(*items);
    return view;
}

json viewOf(const VelkoraRemoteConfigurationResponse& reply) {
    using Keys = VelkoraRemoteConfigurationResponse::CodingKeys;
    json view = json::object();
    // A host is written under its raw coding key only when it holds a value, so missing hosts
    // leave no member behind.
    auto host = [&](Keys key, const std::optional<std::string>& value) {
        if (value) view[VelkoraRemoteConfigurationResponse::rawValue(key)] = *value;
    };
    host(Keys::baseUrl, reply.baseUrl());
    host(Keys::basePreprodUrl, reply.basePreprodUrl());
    host(Keys::baseTrackUrl, reply.baseTrackUrl());
    host(Keys::basePreprodTrackUrl, reply.basePreprodTrackUrl());
    host(Keys::baseCollectUrl, reply.baseCollectUrl());
    host(Keys::basePreprodCollectUrl, reply.basePreprodCollectUrl());
    // trackSessionPercent is written in every case, because the record always holds a value for
    // it.
    view[VelkoraRemoteConfigurationResponse::rawValue(Keys::trackSessionPercent)] = reply.trackSessionPercent();
    return view;
}

// The span points into the text's own storage, so it is valid only as long as the string it was
// taken from.
std::span<const std::uint8_t> bytesOf(std::string_view text) noexcept {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace velkora::fuzz
