#pragma once

#include "engagement/VelkoraConnectResponse.hpp"
#include "platform/operations/GroupOperation.hpp"
#include "platform/operations/OperationSlots.hpp"
#include "tracking/VelkoraTrackParams.hpp"
#include "tracking/VelkoraTrackTaskBuilder.hpp"

#include <velkora/VelkoraTrackResponse.hpp>

#include <memory>

namespace velkora {

namespace platform {
class Session;
}

/// Sends one tracking record: the track exchange as the only child. The request is built here,
/// on the constructing thread, from the record as it is at that moment.
///
/// `output` ends ready: a reply when the service acknowledged the record, else a failure
/// (`noData`, an HTTP status error for a status outside 200-299, or the error that kept the
/// request from being answered: the requirement-not-satisfied error when the record could not
/// be described, `connection` when the probe host is unreachable, a URL error). It stays
/// pending only when the send is cancelled. The send itself never takes over an error of its
/// exchange: its outcome travels in its output.
class VelkoraTrackOperation final : public platform::GroupOperation,
                                    public platform::LockedInput<VelkoraConnectResponse>,
                                    public platform::OutputOperation<VelkoraTrackResponse> {
public:
    /// Builds the request here with the builder's queue (the builder keeps it, as any build
    /// does). A null session is the shared one.
    VelkoraTrackOperation(const VelkoraTrackParams& dependency, VelkoraTrackTaskBuilder& builder,
                          std::shared_ptr<platform::Session> sessionManager);

    platform::PendingResult<VelkoraTrackResponse> output() const override { return output_.get(); }
    void setOutput(platform::PendingResult<VelkoraTrackResponse> value) override { output_.set(std::move(value)); }

protected:
    void child(const std::shared_ptr<platform::Operation>& child,
               const std::optional<platform::Error>& willFinishWithError) override;

private:
    platform::LockedSlot<platform::PendingResult<VelkoraTrackResponse>> output_;
};

}  // namespace velkora
