#pragma once

#include "platform/device/UIDevice.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velkora {

/// Kind of the running device as the services name it.
class DeviceType {
public:
    enum Value : std::uint8_t { mobileApp, tabletApp };

    constexpr DeviceType(Value value) noexcept : value_(value) {}  // NOLINT: cases convert

    /// The kind of the device the settings describe: a pad is a tablet, anything else mobile.
    static DeviceType getCurrentDevice();
    static constexpr DeviceType forIdiom(platform::UIUserInterfaceIdiom idiom) noexcept {
        return idiom == platform::UIUserInterfaceIdiom::pad ? tabletApp : mobileApp;
    }
    /// The kind whose text is exactly `rawValue`, else none.
    static std::optional<DeviceType> init(std::string_view rawValue) noexcept;

    /// "mobileApp" or "tabletApp".
    std::string_view rawValue() const noexcept;
    constexpr Value value() const noexcept { return value_; }

    friend constexpr bool operator==(DeviceType, DeviceType) noexcept = default;

private:
    Value value_;
};

}  // namespace velkora
