#pragma once

#include "network/VelkoraRemoteConfigurationRequest.hpp"
#include "network/VelkoraRemoteConfigurationResponse.hpp"
#include "network/VelkoraRemoteConfigurationsTaskBuilder.hpp"
#include "platform/operations/GroupOperation.hpp"
#include "platform/operations/OperationSlots.hpp"

#include <memory>

namespace velkora {

namespace platform {
class Session;
}

/// Fetches the remote configuration of an account. The outcome is in `output` alone: ready
/// with the decoded reply, ready with a failure (`parseFailure`, `noData`, an HTTP status
/// error), or pending when nothing was parsed (no description, probe host unreachable,
/// transport error, cancellation). The operation never takes over an error of its exchange.
class VelkoraRemoteConfigurationsOperation final : public platform::GroupOperation,
                                                   public platform::OutputOperation<VelkoraRemoteConfigurationResponse> {
public:
    /// Keeps a copy of the request record and of the builder (with its queue); the exchange is
    /// made when the operation runs, and the request description when it is about to be sent.
    /// A null session is the shared one.
    explicit VelkoraRemoteConfigurationsOperation(
        const VelkoraRemoteConfigurationRequest& dependency,
        VelkoraRemoteConfigurationsTaskBuilder builder = VelkoraRemoteConfigurationsTaskBuilder(),
        std::shared_ptr<platform::Session> sessionManager = nullptr);

    platform::PendingResult<VelkoraRemoteConfigurationResponse> output() const override { return output_.get(); }
    void setOutput(platform::PendingResult<VelkoraRemoteConfigurationResponse> value) override {
        output_.set(std::move(value));
    }

protected:
    void willStartChildren() override;
    void child(const std::shared_ptr<platform::Operation>& child,
               const std::optional<platform::Error>& willFinishWithError) override;

private:
    std::shared_ptr<const VelkoraRemoteConfigurationRequest> dependency_;
    VelkoraRemoteConfigurationsTaskBuilder builder_;
    std::shared_ptr<platform::Session> sessionManager_;
    platform::LockedSlot<platform::PendingResult<VelkoraRemoteConfigurationResponse>> output_;
};

}  // namespace velkora
