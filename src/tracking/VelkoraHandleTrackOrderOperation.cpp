#include "tracking/VelkoraHandleTrackOrderOperation.hpp"

#include "platform/http/Session.hpp"
#include "platform/operations/MutuallyExclusive.hpp"
#include "platform/operations/OperationError.hpp"
#include "tracking/VelkoraHandleTrackEventOperation.hpp"
#include "tracking/VelkoraTrackOperation.hpp"

namespace velkora {

VelkoraHandleTrackOrderOperation::VelkoraHandleTrackOrderOperation(
    const VelkoraConnectParams& connectDependency, std::shared_ptr<VelkoraConnectTaskBuilder> connectBuilder,
    std::vector<std::shared_ptr<VelkoraTrackParams>> trackDependency, std::shared_ptr<VelkoraTrackTaskBuilder> trackBuilder,
    std::shared_ptr<platform::Session> sessionManager)
    : pendingConnect_(connectDependency, std::move(connectBuilder)),
      trackDependency_(std::move(trackDependency)),
      trackBuilder_(trackBuilder ? std::move(trackBuilder) : std::make_shared<VelkoraTrackTaskBuilder>()),
      sessionManager_(sessionManager ? std::move(sessionManager) : platform::Session::shared()) {
    // Both kinds hold both categories: no two track operations of either kind overlap.
    addCondition(platform::MutuallyExclusive::forType<VelkoraHandleTrackEventOperation>());
    addCondition(platform::MutuallyExclusive::forType<VelkoraHandleTrackOrderOperation>());
}

VelkoraHandleTrackOrderOperation::~VelkoraHandleTrackOrderOperation() { log().verbose("HandleTrackOrderOperation"); }

void VelkoraHandleTrackOrderOperation::willStartChildren() {
    // Made now rather than when queued: a waiting call holds only its records.
    connectNetworking_ = pendingConnect_.make(sessionManager_);
    addChild(connectNetworking_);
}

void VelkoraHandleTrackOrderOperation::child(const std::shared_ptr<platform::Operation>& child,
                                             const std::optional<platform::Error>& willFinishWithError) {
    GroupOperation::child(child, willFinishWithError);  // the first error wins; a send never has one
    log().verbose([&] {
        return "child = " + child->description() + ", willFinishWithError: " + platform::describe(willFinishWithError);
    });
    if (child == connectNetworking_) {
        startSends();
    } else {
        sendDidFinish(*child);
    }
}

void VelkoraHandleTrackOrderOperation::startSends() {
    const auto connect = connectNetworking_->output();
    const VelkoraConnectResponse* reply =
        connect.isReady() && connect.value()->isSuccess() ? connect.value()->value() : nullptr;

    std::vector<std::shared_ptr<VelkoraTrackOperation>> made;
    {
        std::lock_guard lock(resultsMutex_);
        const std::size_t count = trackDependency_.size();
        sends_.assign(count, nullptr);
        results_.assign(count, platform::PendingResult<VelkoraTrackResponse>());
        positions_.reserve(count);
        for (std::size_t i = 0; i < count; ++i) {
            const auto& record = trackDependency_[i];
            if (!record) {
                results_[i] = platform::PendingResult<VelkoraTrackResponse>::ready(
                    platform::Result<VelkoraTrackResponse>::failure(platform::RequirementNotSatisfiedError{}));
                continue;
            }
            // Each body is written when its send is made, so the connect values go in first.
            if (reply) record->update(*reply);
            sends_[i] = std::make_shared<VelkoraTrackOperation>(*record, *trackBuilder_, sessionManager_);
            positions_.emplace(sends_[i].get(), i);
            made.push_back(sends_[i]);
        }
        unsettled_ = made.size();
    }
    // All sends are registered before the first can report, so none is settled early.
    for (const auto& send : made) addChild(send);
    settleIfComplete();
}

void VelkoraHandleTrackOrderOperation::sendDidFinish(const platform::Operation& send) {
    {
        std::lock_guard lock(resultsMutex_);
        // Found by its position, not by a scan: a large purchase has many sends.
        const auto found = positions_.find(&send);
        if (found == positions_.end()) return;
        const std::size_t i = found->second;
        positions_.erase(found);
        results_[i] = sends_[i]->output();
        sends_[i].reset();  // a finished send need not be kept
        --unsettled_;
    }
    settleIfComplete();
}

void VelkoraHandleTrackOrderOperation::settleIfComplete() {
    std::optional<platform::PendingResult<VelkoraTrackResponse>> outcome;
    {
        std::lock_guard lock(resultsMutex_);
        if (unsettled_ != 0 || results_.empty()) return;
        // The first failure in list order decides; a purchase succeeds only when every record
        // was acknowledged, and then reports the reply to its last record, the order itself.
        bool allAcknowledged = true;
        for (const auto& result : results_) {
            if (result.isPending()) {
                allAcknowledged = false;
            } else if (result.value()->isFailure()) {
                outcome = result;
                break;
            }
        }
        if (!outcome && allAcknowledged) outcome = results_.back();
        results_.clear();
    }
    if (outcome) setOutput(*outcome);
}

}  // namespace velkora
