#pragma once

#include <velkora/VelkoraExport.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace velkora {

class VelkoraConfigurationsAccess;

/// The app's configuration: the retailer account and the shopper's identity. Hand it to
/// VelkoraSDK::configure; change the client id, attributes and traffic sources later through
/// the facade's setters. Copies share one configuration, which the library updates in place.
class VELKORA_EXPORT VelkoraConfigurations {
public:
    /// `with` is the retailer's account id. Without a `retailerVisitor` the visitor id kept on
    /// this device is used (one is made and kept the first time). Of `clientId` and
    /// `tempClientId` the client id wins; without either the visitor id serves as the
    /// temporary client id. Never fails.
    VelkoraConfigurations(std::string with, std::optional<std::string> clientId,
                          std::optional<std::string> tempClientId, std::optional<std::string> retailerVisitor,
                          bool isPreproduction, std::optional<std::map<std::string, std::string>> attributes,
                          std::optional<std::vector<std::string>> trafficSources);

private:
    struct State;
    explicit VelkoraConfigurations(std::shared_ptr<State> state) noexcept : state_(std::move(state)) {}
    friend class VelkoraConfigurationsAccess;

    std::shared_ptr<State> state_;
};

}  // namespace velkora
