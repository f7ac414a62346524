/*
 * Pins down every input a tracking record reads from its surroundings. fakeDevice builds a device
 * whose uname answer is scripted, shopBundle gives a fixed host app bundle, and ConfigurationMaker
 * makes configurations under a chosen device idiom in a defaults store of its own. The maker
 * declares its TempDir before the store, so the store's file has a directory for the store's whole
 * life.
 */
#pragma once

#include "model/VelkoraConfigurationsAccess.hpp"
#include "platform/device/Bundle.hpp"
#include "platform/device/UIDevice.hpp"
#include "platform/storage/UserDefaults.hpp"
#include "support/ScopedSettings.hpp"
#include "support/TempDir.hpp"

#include <velkora/VelkoraConfigurations.hpp>

#include <sys/utsname.h>

#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace velkora::testing {

/// A device whose `uname` reports `machine`.
inline platform::UIDevice fakeDevice(std::string machine, platform::UIUserInterfaceIdiom idiom =
                                                              platform::UIUserInterfaceIdiom::phone,
                                     std::string systemVersion = "16.4.1") {
    return platform::UIDevice(idiom, "iOS", std::move(systemVersion), [machine](::utsname* record) {
        // Copies at most sizeof machine - 1 bytes, so a name longer than the field is cut;
        // returning 0 reports success, as uname does.
        std::strncpy(record->machine, machine.c_str(), sizeof record->machine - 1);
        return 0;
    });
}

inline platform::Bundle shopBundle() {
    return platform::Bundle(VelkoraBundleInfo{true, "Shop", "com.example.shop", "3.2.1", "321"});
}

/// Configurations made in a store of their own, on a device of the idiom given.
class ConfigurationMaker {
public:
    VelkoraConfigurations make(std::string accountId, std::optional<std::string> clientId,
                               std::optional<std::string> tempClientId,
                               VelkoraDeviceIdiom idiom = VelkoraDeviceIdiom::pad) {
        ScopedSettings settings;
        // The idiom is set just before make, so the configuration is made under it; the default is
        // pad.
        settings.update([idiom](VelkoraSettings& s) { s.deviceIdiom = idiom; });
        return VelkoraConfigurationsAccess::make(std::move(accountId), std::move(clientId), std::move(tempClientId),
                                                 "visitor-1", false, std::nullopt,
                                                 std::vector<std::string>{"web"}, &store_);
    }

private:
    TempDir dir_;
    platform::UserDefaults store_{dir_.path() / "defaults.json"};
};

}  // namespace velkora::testing
