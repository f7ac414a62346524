#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace velkora {

/// The kinds of tracked events; the first eleven mark tracking records, the last two
/// device-statistics records. Compares and hashes by its wire text.
class VelkoraEventType {
public:
    enum Value : std::uint8_t {
        pageView,
        widgetMinimizeView,
        widgetMaximizeView,
        copyCoupon,
        insertCouponToCart,
        tierReach,
        addItemToCart,
        removeItemFromCart,
        orderLinePixel,
        orderPixel,
        clearCart,
        appStarted,
        viewStarted,
    };
    static constexpr std::size_t caseCount = 13;

    constexpr VelkoraEventType(Value value) noexcept : value_(value) {}  // NOLINT: cases convert

    /// The kind whose wire text is exactly `rawValue` (case-sensitive), else none.
    static std::optional<VelkoraEventType> init(std::string_view rawValue) noexcept;

    /// The wire text ("PageView", "CouponCopied", ...).
    std::string_view rawValue() const noexcept;
    constexpr Value value() const noexcept { return value_; }

    friend constexpr bool operator==(VelkoraEventType, VelkoraEventType) noexcept = default;

private:
    Value value_;
};

}  // namespace velkora

template <>
struct std::hash<velkora::VelkoraEventType> {
    std::size_t operator()(velkora::VelkoraEventType type) const noexcept {
        return std::hash<std::string_view>()(type.rawValue());
    }
};
