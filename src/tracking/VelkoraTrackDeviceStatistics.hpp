#pragma once

#include "model/VelkoraEventType.hpp"
#include "model/VelkoraPageTypeString.hpp"
#include "platform/device/Bundle.hpp"
#include "platform/device/UIDevice.hpp"

#include <nlohmann/json_fwd.hpp>

#include <velkora/VelkoraConfigurations.hpp>
#include <velkora/VelkoraPageType.hpp>

#include <functional>
#include <optional>
#include <string>

namespace velkora {

class Encryption;

/// Where a device-statistics record reads the world: the manager's configuration and session
/// id, the clock, the device and the bundles.
struct DeviceStatisticsSources {
    std::optional<VelkoraConfigurations> configuration;
    std::string sessionId;
    /// Seconds since 1970-01-01 00:00:00 UTC, with a fraction.
    std::function<double()> clock;
    platform::UIDevice device;
    platform::Bundle mainBundle;
    /// The library's own bundle; none when it cannot be found.
    std::optional<platform::Bundle> libraryBundle;

    /// The system clock, the device and the bundles as the settings describe them now.
    static DeviceStatisticsSources current(std::optional<VelkoraConfigurations> configuration, std::string sessionId);
    /// The system clock in seconds since 1970.
    static double secondsSince1970();
};

/// The device-statistics record of one sampled page view ("AppStarted" or "ViewStarted"):
/// who, where, when and on what. Every member is fixed when it is built, at the moment the
/// page view is reported. Immutable.
class VelkoraTrackDeviceStatistics {
public:
    VelkoraTrackDeviceStatistics(VelkoraEventType with, VelkoraPageTypeString pageName,
                                 const DeviceStatisticsSources& sources);
    /// The same for an integer page kind; none when the kind has no wire text (3, negative,
    /// above 13), since the record would have no view name to send.
    static std::optional<VelkoraTrackDeviceStatistics> make(VelkoraEventType with, VelkoraPageType pageName,
                                                            const DeviceStatisticsSources& sources);

    VelkoraEventType eventType() const noexcept { return eventType_; }
    const std::string& viewName() const noexcept { return viewName_; }
    const std::string& viewParams() const noexcept { return viewParams_; }
    const std::string& accountId() const noexcept { return accountId_; }
    const std::string& packageName() const noexcept { return packageName_; }
    const std::string& userId() const noexcept { return userId_; }
    const std::string& sessionId() const noexcept { return sessionId_; }
    double eventTime() const noexcept { return eventTime_; }
    const std::string& os() const noexcept { return os_; }
    const std::string& osVersion() const noexcept { return osVersion_; }
    const std::string& deviceModel() const noexcept { return deviceModel_; }
    const std::string& deviceManufacturer() const noexcept { return deviceManufacturer_; }
    const std::string& hostApplicationVersion() const noexcept { return hostApplicationVersion_; }
    const std::string& sdkVersion() const noexcept { return sdkVersion_; }

    /// The record's 14 members as one JSON object; the manufacturer goes under the key
    /// "Apple". None when a text is not valid UTF-8 or the time is not a finite number.
    std::optional<nlohmann::json> encode() const;

private:
    VelkoraEventType eventType_;
    std::string viewName_;
    std::string viewParams_;
    std::string accountId_;
    std::string packageName_;
    std::string userId_;
    std::string sessionId_;
    double eventTime_ = 0;
    std::string os_;
    std::string osVersion_;
    std::string deviceModel_;
    std::string deviceManufacturer_;
    std::string hostApplicationVersion_;
    std::string sdkVersion_;
};

/// The body of the statistics upload: {"data": the record's compact UTF-8 JSON text,
/// scrambled}. None when the record cannot be encoded; nothing is to be sent then.
std::optional<nlohmann::json> deviceStatisticsRequestBody(const VelkoraTrackDeviceStatistics& record);
/// The same with a given scrambler, so tests can fix its draws.
std::optional<nlohmann::json> deviceStatisticsRequestBody(const VelkoraTrackDeviceStatistics& record,
                                                          const Encryption& encryption);

}  // namespace velkora
