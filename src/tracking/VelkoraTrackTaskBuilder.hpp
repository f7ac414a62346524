#pragma once

#include "network/VelkoraNetworkingTaskBuilder.hpp"
#include "network/VelkoraURLTaskInformationData.hpp"
#include "tracking/VelkoraTrackParams.hpp"

#include <memory>

namespace velkora {

class VelkoraHostEnvironment;

/// Describes the track request: a POST of the tracking record's JSON object to the track
/// endpoint on the reporting host.
class VelkoraTrackTaskBuilder final
    : public VelkoraNetworkingTaskBuilder<VelkoraURLTaskInformationData, VelkoraTrackParams> {
public:
    using VelkoraNetworkingTaskBuilder::build;

    /// A builder without queue; `environment` resolves the endpoint's host (null: standalone).
    explicit VelkoraTrackTaskBuilder(std::shared_ptr<const VelkoraHostEnvironment> environment = nullptr);

    /// Keeps `queue` as the builder's queue (none included, and also when nothing is built),
    /// then describes the request with the record as it is now. None when the record cannot be
    /// sent: an amount without whole hundredths (not finite, beyond 64 bits) or a text that is
    /// not UTF-8. Nothing is logged.
    std::shared_ptr<VelkoraURLTaskInformationData> build(const VelkoraTrackParams& for_,
                                                         std::shared_ptr<platform::DispatchQueue> queue) override;

    const std::shared_ptr<const VelkoraHostEnvironment>& environment() const noexcept { return environment_; }

private:
    std::shared_ptr<const VelkoraHostEnvironment> environment_;
};

}  // namespace velkora
