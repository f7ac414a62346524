#pragma once

#include "engagement/VelkoraConnectParams.hpp"
#include "network/VelkoraNetworkingTaskBuilder.hpp"
#include "network/VelkoraURLTaskInformationData.hpp"

#include <memory>

namespace velkora {

class VelkoraHostEnvironment;

/// Describes the connect request: a POST of the connect record as JSON to the connect
/// endpoint. One builder per call; the caller sets the reply queue before handing it over.
class VelkoraConnectTaskBuilder final
    : public VelkoraNetworkingTaskBuilder<VelkoraURLTaskInformationData, VelkoraConnectParams> {
public:
    using VelkoraNetworkingTaskBuilder::build;

    /// A builder without queue; `environment` resolves the endpoint's host when the request is
    /// sent (null: standalone, as VelkoraUrls).
    explicit VelkoraConnectTaskBuilder(std::shared_ptr<const VelkoraHostEnvironment> environment = nullptr);

    /// Keeps `queue` as the builder's queue (none included), then describes the request. Null
    /// when the record cannot be sent as JSON (an amount that is not a finite number, a text
    /// that is not UTF-8): then nothing is sent. Logs nothing.
    std::shared_ptr<VelkoraURLTaskInformationData> build(const VelkoraConnectParams& for_,
                                                         std::shared_ptr<platform::DispatchQueue> queue) override;

    const std::shared_ptr<const VelkoraHostEnvironment>& environment() const noexcept { return environment_; }

private:
    std::shared_ptr<const VelkoraHostEnvironment> environment_;
};

}  // namespace velkora
