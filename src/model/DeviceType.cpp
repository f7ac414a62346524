#include "model/DeviceType.hpp"

#include <array>

namespace velkora {

namespace {
const std::array<std::string, 2>& texts() {
    // Never destroyed: library threads may still encode records while the process exits.
    static const auto* values = new std::array<std::string, 2>{"mobileApp", "tabletApp"};
    return *values;
}
}  // namespace

DeviceType DeviceType::getCurrentDevice() {
    return forIdiom(platform::UIDevice::current().userInterfaceIdiom());
}

std::optional<DeviceType> DeviceType::init(std::string_view rawValue) noexcept {
    if (rawValue == texts()[mobileApp]) return DeviceType(mobileApp);
    if (rawValue == texts()[tabletApp]) return DeviceType(tabletApp);
    return std::nullopt;
}

const std::string& DeviceType::rawValue() const noexcept {
    return texts()[value_];
}

}  // namespace velkora
