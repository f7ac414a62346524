#pragma once

// Header only, on the public interface alone: the apps that tests start link the library and
// nothing of the test support.

#include <velkora/VelkoraSettings.hpp>

#include <optional>
#include <string>

namespace velkora::testing {

/// Points every service host of the settings at the stub services at `hostPort`, trusts the
/// authority in `caFile`, and probes a host that resolves without the network; keeps the stored
/// values in `storageDirectory` when one is given.
inline void useStubServicesSettings(const std::string& hostPort, const std::string& caFile,
                                    const std::optional<std::string>& storageDirectory = std::nullopt) {
    auto settings = VelkoraSettings::current();
    settings.defaultServer = settings.preproductionServer = settings.defaultTrackingServer = settings.tolvermark =
        hostPort;
    settings.caFile = caFile;
    if (storageDirectory) settings.storageDirectory = *storageDirectory;
    settings.reachabilityProbeURL = "https://localhost/";
    VelkoraSettings::set(settings);
}

}  // namespace velkora::testing
