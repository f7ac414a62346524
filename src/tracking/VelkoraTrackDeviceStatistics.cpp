/*
 * Builds the device-statistics record of one sampled page view and turns it into the scrambled
 * upload body. DeviceStatisticsSources gathers the clock, device, bundles, configuration and
 * session id. The record's constructor copies every value out of them once. encode checks the time
 * and the texts and writes them as one JSON object. deviceStatisticsRequestBody scrambles that
 * object's compact text and wraps it as {"data": ...}, giving none at any failed step.
 */
#include "tracking/VelkoraTrackDeviceStatistics.hpp"

#include "platform/json/BoundedJSON.hpp"

#include "model/VelkoraConfigurationsAccess.hpp"
#include "model/VelkoraConstants.hpp"
#include "platform/storage/Utf8.hpp"
#include "tracking/Encryption.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cmath>

namespace velkora {

namespace {
constexpr std::string_view kShortVersionKey = "CFBundleShortVersionString";
}  // namespace

// The epoch duration is turned into floating seconds, so the fraction below one second is kept
// rather than truncated.
double DeviceStatisticsSources::secondsSince1970() {
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    return std::chrono::duration<double>(now).count();
}

// The library bundle is looked up by the library's identifier and stays empty when it cannot be
// found.
DeviceStatisticsSources DeviceStatisticsSources::current(std::optional<VelkoraConfigurations> configuration,
                                                         std::string sessionId) {
    return DeviceStatisticsSources{std::move(configuration),
                                   std::move(sessionId),
                                   &DeviceStatisticsSources::secondsSince1970,
                                   platform::UIDevice::current(),
                                   platform::Bundle::main(),
                                   platform::Bundle::withIdentifier(std::string(platform::Bundle::libraryIdentifier))};
}

// A sources value without a clock still gets a time from the system clock. viewParams and the
// manufacturer are always fixed texts, never read from the sources.
VelkoraTrackDeviceStatistics::VelkoraTrackDeviceStatistics(VelkoraEventType with, VelkoraPageTypeString pageName,
                                                           const DeviceStatisticsSources& sources)
    : eventType_(with),
      viewName_(pageName.rawValue()),
      viewParams_(kEmptyString),
      sessionId_(sources.sessionId),
      eventTime_(sources.clock ? sources.clock() : DeviceStatisticsSources::secondsSince1970()),
      os_(sources.device.systemName()),
      osVersion_(sources.device.systemVersion()),
      deviceModel_(sources.device.deviceIdentifier()),
      deviceManufacturer_("Apple") {
    // Missing bundle values become empty texts, so the record always has all 14 members.
    packageName_ = sources.mainBundle.bundleIdentifier().value_or(kEmptyString);
    hostApplicationVersion_ = sources.mainBundle.infoDictionaryValue(kShortVersionKey).value_or(kEmptyString);
    // Without a library bundle, sdkVersion stays an empty string.
    if (sources.libraryBundle) {
        sdkVersion_ = sources.libraryBundle->infoDictionaryValue(kShortVersionKey).value_or(kEmptyString);
    }
    // Without a configuration, accountId and userId keep their empty defaults.
    if (sources.configuration) {
        // One snapshot: the ids come from one moment even while setters run elsewhere.
        auto snapshot = VelkoraConfigurationsAccess::snapshot(*sources.configuration);
        accountId_ = std::move(snapshot.accountId);
        // Only an absent client id falls through to the temporary one; an empty one is sent.
        userId_ = snapshot.clientId ? std::move(*snapshot.clientId) : snapshot.tempClientId.value_or(kEmptyString);
    }
}

std::optional<VelkoraTrackDeviceStatistics> VelkoraTrackDeviceStatistics::make(VelkoraEventType with,
                                                                              VelkoraPageType pageName,
                                                                              const DeviceStatisticsSources& sources) {
    // A page kind without wire text ends here, before any source is read.
    auto text = VelkoraPageTypeString::init(pageName);
    if (!text) return std::nullopt;
    return VelkoraTrackDeviceStatistics(with, *text, sources);
}

std::optional<nlohmann::json> VelkoraTrackDeviceStatistics::encode() const {
    // Checked first because a NaN or infinite time cannot be written as a JSON number.
    if (!std::isfinite(eventTime_)) return std::nullopt;
    platform::DismantledJSON made(nlohmann::json::object());  // its teardown allocates nothing
    auto& object = made.value;
    // Every text is still stored after a failure, and the flag is read once after the last key. A
    // single bad text among the 13 thus turns the whole record into none.
    bool textsValid = true;
    auto putText = [&](const char* key, std::string_view value) {
        if (!platform::isValidUTF8(value)) textsValid = false;
        object[key] = value;
    };
    putText("eventType", eventType_.rawValue());
    putText("viewName", viewName_);
    putText("viewParams", viewParams_);
    putText("accountId", accountId_);
    putText("packageName", packageName_);
    putText("userId", userId_);
    putText("sessionId", sessionId_);
    object["eventTime"] = eventTime_;
    putText("os", os_);
    putText("osVersion", osVersion_);
    putText("deviceModel", deviceModel_);
    putText("Apple", deviceManufacturer_);
    putText("hostApplicationVersion", hostApplicationVersion_);
    putText("sdkVersion", sdkVersion_);
    if (!textsValid) return std::nullopt;
    return std::optional<nlohmann::json>(std::move(object));
}

std::optional<nlohmann::json> deviceStatisticsRequestBody(const VelkoraTrackDeviceStatistics& record,
                                                          const Encryption& encryption) {
    auto encoded = record.encode();
    if (!encoded) return std::nullopt;
    const platform::DismantledJSON json(std::move(*encoded));
    // The UTF-8 text is scrambled as it is: ids outside ASCII travel like any others.
    auto scrambled = encryption.encrypt(json.value.dump());
    // An empty scrambled text counts as a failure, so no body with an empty "data" is ever
    // returned.
    if (scrambled.empty()) return std::nullopt;
    // Built member by member: an initializer list leaves temporaries whose teardown allocates.
    nlohmann::json body = nlohmann::json::object();
    body["data"] = std::move(scrambled);
    return body;
}

std::optional<nlohmann::json> deviceStatisticsRequestBody(const VelkoraTrackDeviceStatistics& record) {
    // The default Encryption is used for normal sends; the other overload takes any scrambler.
    return deviceStatisticsRequestBody(record, Encryption());
}

}  // namespace velkora
