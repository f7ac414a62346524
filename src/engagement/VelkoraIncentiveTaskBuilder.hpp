#pragma once

#include "engagement/VelkoraIncentiveParams.hpp"
#include "network/VelkoraNetworkingTaskBuilder.hpp"
#include "network/VelkoraURLTaskInformationData.hpp"

#include <memory>

namespace velkora {

class VelkoraHostEnvironment;

/// Describes the incentive request: a POST of the incentive record as JSON to the incentive
/// endpoint. The body is fixed when this runs, so the record must hold its engagement id first.
class VelkoraIncentiveTaskBuilder final
    : public VelkoraNetworkingTaskBuilder<VelkoraURLTaskInformationData, VelkoraIncentiveParams> {
public:
    using VelkoraNetworkingTaskBuilder::build;

    /// A builder without queue; `environment` resolves the endpoint's host when the request is
    /// sent (null: standalone, as VelkoraUrls).
    explicit VelkoraIncentiveTaskBuilder(std::shared_ptr<const VelkoraHostEnvironment> environment = nullptr);

    /// Keeps `queue` as the builder's queue (none included), then describes the request. Null
    /// when the record cannot be sent as JSON (an amount that is not a finite number, a text
    /// that is not UTF-8): then nothing is sent. Logs nothing.
    std::shared_ptr<VelkoraURLTaskInformationData> build(const VelkoraIncentiveParams& for_,
                                                         std::shared_ptr<platform::DispatchQueue> queue) override;

    const std::shared_ptr<const VelkoraHostEnvironment>& environment() const noexcept { return environment_; }

private:
    std::shared_ptr<const VelkoraHostEnvironment> environment_;
};

}  // namespace velkora
