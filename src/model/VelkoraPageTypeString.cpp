#include "model/VelkoraPageTypeString.hpp"

#include <array>

namespace velkora {

namespace {
const std::array<std::string, VelkoraPageTypeString::caseCount>& wireTexts() {
    // Never destroyed: library threads may still encode records while the process exits.
    static const auto* texts = new std::array<std::string, VelkoraPageTypeString::caseCount>{
        "homePage",         "listingPage",    "productPage",    "cartPage",
        "searchPage",       "registrationPage", "paymentPage",  "confirmationPage",
        "quickView",        "productSetPage", "productSetQuickView", "categoryPage",
        "subCategoryPage",
    };
    return *texts;
}
}  // namespace

std::optional<VelkoraPageTypeString> VelkoraPageTypeString::init(VelkoraPageType with) noexcept {
    if (!isKnownPageType(with)) return std::nullopt;
    // Raw values 0-2 keep their position; 4-13 shift down by one over the gap at 3.
    auto raw = static_cast<std::int64_t>(with);
    return VelkoraPageTypeString(static_cast<Value>(raw < 3 ? raw : raw - 1));
}

std::optional<VelkoraPageTypeString> VelkoraPageTypeString::init(std::string_view rawValue) noexcept {
    const auto& texts = wireTexts();
    for (std::size_t i = 0; i < texts.size(); ++i) {
        if (texts[i] == rawValue) return VelkoraPageTypeString(static_cast<Value>(i));
    }
    return std::nullopt;
}

const std::string& VelkoraPageTypeString::rawValue() const noexcept {
    return wireTexts()[value_];
}

VelkoraPageType VelkoraPageTypeString::pageType() const noexcept {
    auto position = static_cast<std::int64_t>(value_);
    return static_cast<VelkoraPageType>(position < 3 ? position : position + 1);
}

}  // namespace velkora
