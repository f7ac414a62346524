#include "model/VelkoraPageTypeString.hpp"

#include <array>

namespace velkora {

namespace {
// A constant: reading it never allocates, so the noexcept accessors below cannot fail.
constexpr std::array<std::string_view, VelkoraPageTypeString::caseCount> kWireTexts{
    "homePage",         "listingPage",    "productPage",    "cartPage",
    "searchPage",       "registrationPage", "paymentPage",  "confirmationPage",
    "quickView",        "productSetPage", "productSetQuickView", "categoryPage",
    "subCategoryPage",
};
}  // namespace

std::optional<VelkoraPageTypeString> VelkoraPageTypeString::init(VelkoraPageType with) noexcept {
    if (!isKnownPageType(with)) return std::nullopt;
    // Raw values 0-2 keep their position; 4-13 shift down by one over the gap at 3.
    auto raw = static_cast<std::int64_t>(with);
    return VelkoraPageTypeString(static_cast<Value>(raw < 3 ? raw : raw - 1));
}

std::optional<VelkoraPageTypeString> VelkoraPageTypeString::init(std::string_view rawValue) noexcept {
    for (std::size_t i = 0; i < kWireTexts.size(); ++i) {
        if (kWireTexts[i] == rawValue) return VelkoraPageTypeString(static_cast<Value>(i));
    }
    return std::nullopt;
}

std::string_view VelkoraPageTypeString::rawValue() const noexcept {
    return kWireTexts[value_];
}

VelkoraPageType VelkoraPageTypeString::pageType() const noexcept {
    auto position = static_cast<std::int64_t>(value_);
    return static_cast<VelkoraPageType>(position < 3 ? position : position + 1);
}

}  // namespace velkora
