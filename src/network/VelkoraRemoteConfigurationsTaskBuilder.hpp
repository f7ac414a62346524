#pragma once

#include "network/VelkoraNetworkingTaskBuilder.hpp"
#include "network/VelkoraRemoteConfigurationRequest.hpp"
#include "network/VelkoraURLTaskInformationData.hpp"

#include <memory>

namespace velkora {

class VelkoraHostEnvironment;

/// Describes the remote-configuration request: a POST of {"accountId", "os"} as JSON to the
/// remote-configuration endpoint, which is always on the statistics-collection host.
class VelkoraRemoteConfigurationsTaskBuilder final
    : public VelkoraNetworkingTaskBuilder<VelkoraURLTaskInformationData, VelkoraRemoteConfigurationRequest> {
public:
    using VelkoraNetworkingTaskBuilder::build;

    /// A builder without queue; `environment` resolves the endpoint's host (null: standalone).
    explicit VelkoraRemoteConfigurationsTaskBuilder(std::shared_ptr<const VelkoraHostEnvironment> environment = nullptr);

    /// Keeps `queue` as the builder's queue (none included), then describes the request, or
    /// gives none when the record cannot be written as a JSON object (an account id that is
    /// not UTF-8).
    std::shared_ptr<VelkoraURLTaskInformationData> build(const VelkoraRemoteConfigurationRequest& for_,
                                                         std::shared_ptr<platform::DispatchQueue> queue) override;

private:
    std::shared_ptr<const VelkoraHostEnvironment> environment_;
};

}  // namespace velkora
