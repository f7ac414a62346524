#pragma once

#include "network/VelkoraNetworkingTaskBuilder.hpp"
#include "network/VelkoraURLTaskInformationData.hpp"
#include "tracking/VelkoraTrackDeviceStatistics.hpp"

#include <memory>

namespace velkora {

class VelkoraHostEnvironment;

/// Describes the statistics upload: a POST of {"data": the record's JSON text, scrambled} to
/// the collect endpoint on the statistics-collection host. Each request is scrambled with
/// fresh draws.
class VelkoraCollectDeviceStatisticsTaskBuilder final
    : public VelkoraNetworkingTaskBuilder<VelkoraURLTaskInformationData, VelkoraTrackDeviceStatistics> {
public:
    using VelkoraNetworkingTaskBuilder::build;

    /// A builder without queue (answers then arrive on the main queue); `environment` resolves
    /// the endpoint's host (null: standalone).
    explicit VelkoraCollectDeviceStatisticsTaskBuilder(std::shared_ptr<const VelkoraHostEnvironment> environment = nullptr);

    /// Keeps `queue` as the builder's queue (none included, and also when nothing is built),
    /// then describes the request. None when the record cannot be encoded (a text that is not
    /// UTF-8, a time that is not finite). Nothing is logged.
    std::shared_ptr<VelkoraURLTaskInformationData> build(const VelkoraTrackDeviceStatistics& for_,
                                                         std::shared_ptr<platform::DispatchQueue> queue) override;

    const std::shared_ptr<const VelkoraHostEnvironment>& environment() const noexcept { return environment_; }

private:
    std::shared_ptr<const VelkoraHostEnvironment> environment_;
};

}  // namespace velkora
