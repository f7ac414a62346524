/*
 * Translates event kinds to and from their wire texts through one constant table whose positions
 * match the Value cases, so reordering either the table or the enumeration breaks both directions.
 */
#include "model/VelkoraEventType.hpp"

#include <array>

namespace velkora {

namespace {
// A constant: reading it never allocates, so the noexcept accessors below cannot fail.
constexpr std::array<std::string_view, VelkoraEventType::caseCount> kWireTexts{
    "PageView",     "WidgetMinimizeView", "WidgetMaximizeView", "CouponCopied", "InsertCouponToCart",
    "TierReached",  "ItemAdded",          "ItemRemoved",        "OrderLine",    "Order",
    "ClearCart",    "AppStarted",         "ViewStarted",
};
}  // namespace

std::optional<VelkoraEventType> VelkoraEventType::init(std::string_view rawValue) noexcept {
    for (std::size_t i = 0; i < kWireTexts.size(); ++i) {
        // The index is the case: "CouponCopied" sits at 3 and yields copyCoupon, while an unknown
        // or differently cased text falls through to none.
        if (kWireTexts[i] == rawValue) return VelkoraEventType(static_cast<Value>(i));
    }
    return std::nullopt;
}

std::string_view VelkoraEventType::rawValue() const noexcept {
    return kWireTexts[value_];
}

}  // namespace velkora
