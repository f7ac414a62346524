#pragma once

#include "model/DeviceType.hpp"
#include "platform/Random.hpp"

#include <velkora/VelkoraConfigurations.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace velkora {

namespace platform {
class UserDefaults;
}

/// The library's access to a configuration's fields and operations, which the app cannot
/// reach. The variable fields are guarded by the configuration's own lock, so any thread may
/// call these; read several fields at once through snapshot() to see them consistently.
class VelkoraConfigurationsAccess {
public:
    /// User-defaults key of the visitor id kept on the device.
    static constexpr const char* uuidKey = "com.quendix.velkora.uuidKey";

    /// All fields as they stand at one moment.
    struct Snapshot {
        std::string retailerVisitor;
        std::optional<std::string> clientId;
        std::optional<std::string> tempClientId;
        std::string accountId;
        DeviceType deviceType = DeviceType::mobileApp;
        bool isPreproduction = false;
        std::optional<std::map<std::string, std::string>> attributes;
        std::optional<std::vector<std::string>> trafficSources;
        bool shouldTrackUser = false;
    };

    /// Makes a configuration as the public constructor does, keeping the visitor id in
    /// `userDefaults`; null stands for the standard store, opened only when the visitor id
    /// is needed.
    static VelkoraConfigurations make(std::string accountId, std::optional<std::string> clientId,
                                      std::optional<std::string> tempClientId,
                                      std::optional<std::string> retailerVisitor, bool isPreproduction,
                                      std::optional<std::map<std::string, std::string>> attributes,
                                      std::optional<std::vector<std::string>> trafficSources,
                                      platform::UserDefaults* userDefaults);

    static Snapshot snapshot(const VelkoraConfigurations& configuration);
    /// A new configuration holding the fields as they stand now; later setter calls on
    /// `configuration` do not reach it.
    static VelkoraConfigurations frozenCopy(const VelkoraConfigurations& configuration);

    // Constant fields.
    static const std::string& retailerVisitor(const VelkoraConfigurations& configuration) noexcept;
    static const std::string& accountId(const VelkoraConfigurations& configuration) noexcept;
    static DeviceType deviceType(const VelkoraConfigurations& configuration) noexcept;
    static bool isPreproduction(const VelkoraConfigurations& configuration) noexcept;

    // Variable fields, copied under the lock.
    static std::optional<std::string> clientId(const VelkoraConfigurations& configuration);
    static std::optional<std::string> tempClientId(const VelkoraConfigurations& configuration);
    static std::optional<std::map<std::string, std::string>> attributes(const VelkoraConfigurations& configuration);
    static std::optional<std::vector<std::string>> trafficSources(const VelkoraConfigurations& configuration);
    static bool shouldTrackUser(const VelkoraConfigurations& configuration);

    /// The text becomes the temporary client id when `isTempClientId`, else the client id;
    /// the other one keeps its value.
    static void setClientId(const VelkoraConfigurations& configuration, const std::string& clientId,
                            bool isTempClientId);
    /// Replaces the attributes; none clears them.
    static void setAttributes(const VelkoraConfigurations& configuration,
                              std::optional<std::map<std::string, std::string>> attributesDictionary);
    /// Replaces the traffic sources; none clears them.
    static void setTrafficSources(const VelkoraConfigurations& configuration,
                                  std::optional<std::vector<std::string>> trafficSources);
    /// Draws the sampling flag anew: an integer from 0 to 99, sampled when it is below
    /// `remotePrecent`. So 100 or more samples every session and 0 or less none.
    static void setShouldTrackUser(const VelkoraConfigurations& configuration, std::int64_t remotePrecent);
    static void setShouldTrackUser(const VelkoraConfigurations& configuration, std::int64_t remotePrecent,
                                   const platform::RandomIntegerSource& random);

    /// True when both name the same configuration object (copies share one).
    static bool isSame(const VelkoraConfigurations& a, const VelkoraConfigurations& b) noexcept {
        return a.state_ == b.state_;
    }
};

}  // namespace velkora
