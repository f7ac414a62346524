#pragma once

#include "engagement/VelkoraConnectOperation.hpp"
#include "engagement/VelkoraConnectParams.hpp"
#include "engagement/VelkoraConnectTaskBuilder.hpp"
#include "platform/operations/GroupOperation.hpp"
#include "platform/operations/OperationSlots.hpp"
#include "tracking/VelkoraTrackParams.hpp"
#include "tracking/VelkoraTrackTaskBuilder.hpp"

#include <velkora/VelkoraTrackResponse.hpp>

#include <memory>
#include <optional>

namespace velkora {

namespace platform {
class Session;
}

/// One tracked shopper event: the connect exchange, then the record's send, whatever the
/// connect exchange yielded. A connect reply, when there is one, is copied into the record
/// just before its request is built. Holds the categories of both track kinds, so at most one
/// track-event or track-order operation runs at a time, all of its requests included.
///
/// When it has finished without being cancelled:
/// - `output` holds the send's outcome: a reply when the service acknowledged the record, else
///   a failure (`noData`, an HTTP status error, or the error that kept the request from being
///   answered, e.g. the requirement-not-satisfied error for a record that cannot be sent);
/// - the operation's error is the connect exchange's, when it ended without a reply, else none.
/// So every outcome leaves a ready output or an error, and a reply is reported only for a
/// record that reached the service. A null record sends nothing and ends with the connect
/// exchange's error or, failing that, the requirement-not-satisfied error.
class VelkoraHandleTrackEventOperation final : public platform::GroupOperation,
                                               public platform::LockedOutput<VelkoraTrackResponse> {
public:
    /// The connect request description is built when the connect exchange is about to send
    /// it, not on the calling thread; the track one once the connect exchange has ended. Both
    /// builders keep the reply queue their caller set. A null builder is a new one without queue, a null session the shared one.
    VelkoraHandleTrackEventOperation(const VelkoraConnectParams& connectDependency,
                                     std::shared_ptr<VelkoraConnectTaskBuilder> connectBuilder,
                                     std::shared_ptr<VelkoraTrackParams> trackDependency,
                                     std::shared_ptr<VelkoraTrackTaskBuilder> trackBuilder,
                                     std::shared_ptr<platform::Session> sessionManager);
    ~VelkoraHandleTrackEventOperation() override;

    /// The connect child, made when the operation starts executing. Read it only after the
    /// operation has finished.
    const std::shared_ptr<VelkoraConnectNetworking>& connectNetworking() const noexcept { return connectNetworking_; }
    /// The record to send (the caller's own object; updated in place from the connect reply).
    /// Read it again only after the operation has finished.
    const std::shared_ptr<VelkoraTrackParams>& trackDependency() const noexcept { return trackDependency_; }
    const std::shared_ptr<VelkoraTrackTaskBuilder>& trackBuilder() const noexcept { return trackBuilder_; }
    const std::shared_ptr<platform::Session>& sessionManager() const noexcept { return sessionManager_; }

protected:
    void willStartChildren() override;
    void child(const std::shared_ptr<platform::Operation>& child,
               const std::optional<platform::Error>& willFinishWithError) override;

private:
    VelkoraPendingConnect pendingConnect_;
    std::shared_ptr<VelkoraConnectNetworking> connectNetworking_;
    std::shared_ptr<VelkoraTrackParams> trackDependency_;
    std::shared_ptr<VelkoraTrackTaskBuilder> trackBuilder_;
    std::shared_ptr<platform::Session> sessionManager_;
};

}  // namespace velkora
