#pragma once

#include <velkora/VelkoraSettings.hpp>

#include <string>

namespace velkora::platform {

using UIUserInterfaceIdiom = VelkoraDeviceIdiom;

/// The device the host app runs on, as the settings describe it.
class UIDevice {
public:
    /// A snapshot of the current settings' device fields.
    static UIDevice current();

    UIUserInterfaceIdiom userInterfaceIdiom() const noexcept { return idiom_; }
    const std::string& systemName() const noexcept { return systemName_; }
    const std::string& systemVersion() const noexcept { return systemVersion_; }

    UIDevice(UIUserInterfaceIdiom idiom, std::string systemName, std::string systemVersion)
        : idiom_(idiom), systemName_(std::move(systemName)), systemVersion_(std::move(systemVersion)) {}

private:
    UIUserInterfaceIdiom idiom_;
    std::string systemName_;
    std::string systemVersion_;
};

}  // namespace velkora::platform
