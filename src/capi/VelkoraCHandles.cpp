#include "capi/VelkoraCHandles.hpp"

namespace {

velkora::capi::IndexedTexts indexed(const std::optional<std::map<std::string, std::string>>& texts) {
    velkora::capi::IndexedTexts result;
    if (!texts) return result;
    result.reserve(texts->size());
    for (const auto& [key, value] : *texts) result.emplace_back(key.c_str(), value.c_str());
    return result;
}

}  // namespace

// The maps live in the records' shared immutable state, so the pointers stay valid for as
// long as any copy of the record does, including copies of these handles.
velkora_product::velkora_product(velkora::VelkoraProduct product)
    : value(std::move(product)), attributes(indexed(value.attributes())) {}

velkora_tier::velkora_tier(velkora::VelkoraTier tier) : value(std::move(tier)), metadata(indexed(value.metadata())) {}

velkora_incentive_response::velkora_incentive_response(
    std::shared_ptr<const velkora::VelkoraIncentiveResponse> response)
    : value(std::move(response)) {
    if (!value) return;
    if (value->currentTier()) currentTier.emplace(*value->currentTier());
    if (value->nextTier()) nextTier.emplace(*value->nextTier());
    if (value->cartEligibleItems()) {
        cartEligibleItems.reserve(value->cartEligibleItems()->size());
        for (const auto& product : *value->cartEligibleItems()) cartEligibleItems.emplace_back(product);
    }
    if (value->pageEligibleItems()) {
        pageEligibleItems.reserve(value->pageEligibleItems()->size());
        for (const auto& product : *value->pageEligibleItems()) pageEligibleItems.emplace_back(product);
    }
}
