#include "model/DeviceType.hpp"

#include <array>

namespace velkora {

namespace {
// A constant: reading it never allocates, so the noexcept accessors below cannot fail.
constexpr std::array<std::string_view, 2> kTexts{"mobileApp", "tabletApp"};
}  // namespace

DeviceType DeviceType::getCurrentDevice() {
    return forIdiom(platform::UIDevice::current().userInterfaceIdiom());
}

std::optional<DeviceType> DeviceType::init(std::string_view rawValue) noexcept {
    if (rawValue == kTexts[mobileApp]) return DeviceType(mobileApp);
    if (rawValue == kTexts[tabletApp]) return DeviceType(tabletApp);
    return std::nullopt;
}

std::string_view DeviceType::rawValue() const noexcept {
    return kTexts[value_];
}

}  // namespace velkora
