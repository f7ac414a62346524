#include "model/VelkoraEventType.hpp"

#include <array>

namespace velkora {

namespace {
const std::array<std::string, VelkoraEventType::caseCount>& wireTexts() {
    // Never destroyed: library threads may still encode records while the process exits.
    static const auto* texts = new std::array<std::string, VelkoraEventType::caseCount>{
        "PageView",     "WidgetMinimizeView", "WidgetMaximizeView", "CouponCopied", "InsertCouponToCart",
        "TierReached",  "ItemAdded",          "ItemRemoved",        "OrderLine",    "Order",
        "ClearCart",    "AppStarted",         "ViewStarted",
    };
    return *texts;
}
}  // namespace

std::optional<VelkoraEventType> VelkoraEventType::init(std::string_view rawValue) noexcept {
    const auto& texts = wireTexts();
    for (std::size_t i = 0; i < texts.size(); ++i) {
        if (texts[i] == rawValue) return VelkoraEventType(static_cast<Value>(i));
    }
    return std::nullopt;
}

const std::string& VelkoraEventType::rawValue() const noexcept {
    return wireTexts()[value_];
}

}  // namespace velkora
