#pragma once

#include <cstdint>
#include <optional>

namespace velkora {

/// The kind of page a shopper is on. The integer values are part of the interface; 3 has no
/// kind.
enum class VelkoraPageType : std::int64_t {
    homePage = 0,
    listingPage = 1,
    productPage = 2,
    cartPage = 4,
    searchPage = 5,
    registrationPage = 6,
    paymentPage = 7,
    confirmationPage = 8,
    quickView = 9,
    productSetPage = 10,
    productSetQuickView = 11,
    categoryPage = 12,
    subcategoryPage = 13,
};

/// The page kind with this integer value, or none when no kind has it (3, negative, above 13).
constexpr std::optional<VelkoraPageType> pageTypeWithRawValue(std::int64_t rawValue) noexcept {
    if (rawValue < 0 || rawValue > 13 || rawValue == 3) return std::nullopt;
    return static_cast<VelkoraPageType>(rawValue);
}

/// True when the value names one of the page kinds above. Any integer can be cast to the
/// enumeration, so values from outside (a C caller, a stored number) should be checked.
constexpr bool isKnownPageType(VelkoraPageType pageType) noexcept {
    return pageTypeWithRawValue(static_cast<std::int64_t>(pageType)).has_value();
}

}  // namespace velkora
