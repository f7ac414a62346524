#pragma once

#include "engagement/VelkoraConnectResponse.hpp"
#include "platform/operations/GroupOperation.hpp"
#include "platform/operations/OperationSlots.hpp"
#include "tracking/VelkoraCollectDeviceStatisticsTaskBuilder.hpp"

#include <velkora/VelkoraTrackResponse.hpp>

#include <memory>

namespace velkora {

namespace platform {
class Session;
}

/// Uploads one device-statistics record, fire and forget: no connect step, no mutual
/// exclusion, never retried, and its outcome reaches nobody but its own output. The record is
/// fixed here; the request is built (and the record scrambled) only when it is sent.
///
/// `output` ends ready with a reply when the service acknowledged the upload, or with a failure:
/// `noData`, an HTTP status error for a status outside 200-299, or the error that kept the
/// request from being answered (no description: the requirement-not-satisfied error; probe
/// host unreachable: `connection`; a URL error). It stays pending only when the operation is
/// cancelled. The operation itself never takes over an error of its exchange.
class VelkoraCollectDeviceStatisticsOperation final : public platform::GroupOperation,
                                                      public platform::LockedInput<VelkoraConnectResponse>,
                                                      public platform::OutputOperation<VelkoraTrackResponse> {
public:
    /// A null session is the shared one.
    explicit VelkoraCollectDeviceStatisticsOperation(
        const VelkoraTrackDeviceStatistics& dependency,
        VelkoraCollectDeviceStatisticsTaskBuilder builder = VelkoraCollectDeviceStatisticsTaskBuilder(),
        std::shared_ptr<platform::Session> sessionManager = nullptr);

    platform::PendingResult<VelkoraTrackResponse> output() const override { return output_.get(); }
    void setOutput(platform::PendingResult<VelkoraTrackResponse> value) override { output_.set(std::move(value)); }

protected:
    void child(const std::shared_ptr<platform::Operation>& child,
               const std::optional<platform::Error>& willFinishWithError) override;

private:
    platform::LockedSlot<platform::PendingResult<VelkoraTrackResponse>> output_;
};

}  // namespace velkora
