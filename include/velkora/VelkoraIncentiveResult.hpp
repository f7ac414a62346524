#pragma once

#include <velkora/VelkoraExport.h>

#include <cstdint>
#include <optional>
#include <string_view>

namespace velkora {

class VelkoraIncentiveResponseDecoder;

/// The discount of an incentive tier: a value and the kind of discount. Immutable and small;
/// copy it freely.
class VELKORA_EXPORT VelkoraIncentiveResult {
public:
    /// The kind of discount. The library gives kinds 0 and 1 no meaning of its own; every other
    /// kind the service sends reads as unknownDiscountKind.
    enum class DiscountValueType : std::int64_t {
        discountKind0 = 0,
        discountKind1 = 1,
        unknownDiscountKind = 397265,
    };

    /// The kind with this raw value: only 0, 1 and 397265 name one.
    static constexpr std::optional<DiscountValueType> discountValueTypeWithRawValue(std::int64_t rawValue) noexcept {
        switch (rawValue) {
            case 0: return DiscountValueType::discountKind0;
            case 1: return DiscountValueType::discountKind1;
            case 397265: return DiscountValueType::unknownDiscountKind;
            default: return std::nullopt;
        }
    }
    static constexpr std::int64_t rawValue(DiscountValueType type) noexcept { return static_cast<std::int64_t>(type); }

    /// A discount decoded from JSON text ({"type": ..., "value": ...}) by the same rules as in
    /// an incentive reply; none when the text is not such an object.
    static std::optional<VelkoraIncentiveResult> fromJSON(std::string_view jsonText) noexcept;

    std::int32_t value() const noexcept { return value_; }
    DiscountValueType type() const noexcept { return type_; }

private:
    VelkoraIncentiveResult(std::int32_t value, DiscountValueType type) noexcept : value_(value), type_(type) {}
    friend class VelkoraIncentiveResponseDecoder;

    std::int32_t value_;
    DiscountValueType type_;
};

}  // namespace velkora
