#pragma once

#include "engagement/VelkoraConnectOperation.hpp"
#include "engagement/VelkoraConnectParams.hpp"
#include "engagement/VelkoraConnectTaskBuilder.hpp"
#include "platform/operations/GroupOperation.hpp"
#include "platform/operations/OperationSlots.hpp"
#include "tracking/VelkoraTrackParams.hpp"
#include "tracking/VelkoraTrackTaskBuilder.hpp"

#include <velkora/VelkoraTrackResponse.hpp>

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

namespace velkora {

namespace platform {
class Session;
}

class VelkoraTrackOperation;

/// One completed purchase: one connect exchange, then one send per record of the list (the
/// order lines in cart order, then the order), all at once. Each record takes the connect
/// reply, when there is one, just before its request is built. Holds the categories of both
/// track kinds, like VelkoraHandleTrackEventOperation.
///
/// When it has finished without being cancelled:
/// - `output` holds the purchase's outcome, decided by the list and not by which answer came
///   last: the failure of the first record in list order whose send failed, else the reply of
///   the last record; it stays pending for an empty list;
/// - the operation's error is the connect exchange's, when it ended without a reply, else none.
/// A null record in the list is a send that fails with the requirement-not-satisfied error.
class VelkoraHandleTrackOrderOperation final : public platform::GroupOperation,
                                               public platform::LockedOutput<VelkoraTrackResponse> {
public:
    /// As VelkoraHandleTrackEventOperation, with the purchase's records in list order.
    VelkoraHandleTrackOrderOperation(const VelkoraConnectParams& connectDependency,
                                     std::shared_ptr<VelkoraConnectTaskBuilder> connectBuilder,
                                     std::vector<std::shared_ptr<VelkoraTrackParams>> trackDependency,
                                     std::shared_ptr<VelkoraTrackTaskBuilder> trackBuilder,
                                     std::shared_ptr<platform::Session> sessionManager);
    ~VelkoraHandleTrackOrderOperation() override;

    /// The connect child, made when the operation starts executing. Read it only after the
    /// operation has finished.
    const std::shared_ptr<VelkoraConnectNetworking>& connectNetworking() const noexcept { return connectNetworking_; }
    /// The records to send (the caller's own objects). Read them again only after the
    /// operation has finished.
    const std::vector<std::shared_ptr<VelkoraTrackParams>>& trackDependency() const noexcept { return trackDependency_; }
    const std::shared_ptr<VelkoraTrackTaskBuilder>& trackBuilder() const noexcept { return trackBuilder_; }
    const std::shared_ptr<platform::Session>& sessionManager() const noexcept { return sessionManager_; }

protected:
    void willStartChildren() override;
    void child(const std::shared_ptr<platform::Operation>& child,
               const std::optional<platform::Error>& willFinishWithError) override;

private:
    void startSends();
    void sendDidFinish(const platform::Operation& send);
    void settleIfComplete();

    VelkoraPendingConnect pendingConnect_;
    std::shared_ptr<VelkoraConnectNetworking> connectNetworking_;
    std::vector<std::shared_ptr<VelkoraTrackParams>> trackDependency_;
    std::shared_ptr<VelkoraTrackTaskBuilder> trackBuilder_;
    std::shared_ptr<platform::Session> sessionManager_;

    // The sends' outcomes by list position, gathered as the sends finish in any order.
    std::mutex resultsMutex_;
    std::vector<std::shared_ptr<VelkoraTrackOperation>> sends_;            // by list position; null: no send
    std::unordered_map<const platform::Operation*, std::size_t> positions_;  // of the unfinished sends
    std::vector<platform::PendingResult<VelkoraTrackResponse>> results_;  // by list position
    std::size_t unsettled_ = 0;
};

}  // namespace velkora
