#pragma once

#include "engagement/VelkoraConnectOperation.hpp"
#include "engagement/VelkoraIncentiveOperation.hpp"
#include "platform/operations/GroupOperation.hpp"
#include "platform/operations/OperationSlots.hpp"

#include <memory>
#include <optional>

namespace velkora {

namespace platform {
class Session;
}

/// One get-incentive call: the connect exchange, the control-group gate, then the incentive
/// exchange. At most one runs at a time (one mutual-exclusion category for the kind), so
/// calls made in quick succession are answered in turn.
///
/// When it has finished, exactly one of these holds:
/// - `output` ready with the reply, and no error;
/// - `output` ready with the incentive parse failure (`parseFailure`, `noData`, an HTTP
///   status error), and no error;
/// - `output` pending and an error: the connect exchange's error (no description, probe host
///   unreachable, transport error, `noData`, `parseFailure` for an undecodable body or an
///   empty array, an HTTP status error), `controlUser` when the reply has no variant or its
///   variant is the control group, or the incentive exchange's error when that request came
///   to nothing after a successful connect, so the caller can always report the call.
class VelkoraHandleIncentiveEventOperation final
    : public platform::GroupOperation,
      public platform::LockedOutput<VelkoraParseIncentiveOperation::Response> {
public:
    /// The connect request description is built when the connect exchange is about to send
    /// it, not on the calling thread; the incentive one once the connect reply has set the
    /// record's engagement id. Both builders keep the reply queue their caller set. A null
    /// builder is a new one without queue, a null session the shared one.
    VelkoraHandleIncentiveEventOperation(const VelkoraConnectParams& connectDependency,
                                         std::shared_ptr<VelkoraConnectTaskBuilder> connectBuilder,
                                         std::shared_ptr<VelkoraIncentiveParams> incentiveDependency,
                                         std::shared_ptr<VelkoraIncentiveTaskBuilder> incentiveBuilder,
                                         std::shared_ptr<platform::Session> sessionManager);
    ~VelkoraHandleIncentiveEventOperation() override;

    /// The connect child, made when the operation starts executing. Read it only after the
    /// operation has finished.
    const std::shared_ptr<VelkoraConnectNetworking>& connectNetworking() const noexcept { return connectNetworking_; }
    /// The record the gate writes the engagement id into (the caller's own object).
    const std::shared_ptr<VelkoraIncentiveParams>& incentiveDependency() const noexcept { return incentiveDependency_; }
    const std::shared_ptr<VelkoraIncentiveTaskBuilder>& incentiveBuilder() const noexcept { return incentiveBuilder_; }
    const std::shared_ptr<platform::Session>& sessionManager() const noexcept { return sessionManager_; }

protected:
    void willStartChildren() override;
    void child(const std::shared_ptr<platform::Operation>& child,
               const std::optional<platform::Error>& willFinishWithError) override;

private:
    void connectDidFinish();
    void incentiveDidFinish(const VelkoraIncentiveOperation& incentive);

    VelkoraPendingConnect pendingConnect_;
    std::shared_ptr<VelkoraConnectNetworking> connectNetworking_;
    std::shared_ptr<VelkoraIncentiveParams> incentiveDependency_;
    std::shared_ptr<VelkoraIncentiveTaskBuilder> incentiveBuilder_;
    std::shared_ptr<platform::Session> sessionManager_;
    // Set and read only in the child hook, which runs one call at a time.
    std::shared_ptr<VelkoraIncentiveOperation> incentiveChild_;
};

}  // namespace velkora
