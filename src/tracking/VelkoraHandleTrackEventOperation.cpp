#include "tracking/VelkoraHandleTrackEventOperation.hpp"

#include "platform/http/Session.hpp"
#include "platform/operations/MutuallyExclusive.hpp"
#include "platform/operations/OperationError.hpp"
#include "tracking/VelkoraHandleTrackOrderOperation.hpp"
#include "tracking/VelkoraTrackOperation.hpp"

namespace velkora {

VelkoraHandleTrackEventOperation::VelkoraHandleTrackEventOperation(
    const VelkoraConnectParams& connectDependency, std::shared_ptr<VelkoraConnectTaskBuilder> connectBuilder,
    std::shared_ptr<VelkoraTrackParams> trackDependency, std::shared_ptr<VelkoraTrackTaskBuilder> trackBuilder,
    std::shared_ptr<platform::Session> sessionManager)
    : pendingConnect_(connectDependency, std::move(connectBuilder)),
      trackDependency_(std::move(trackDependency)),
      trackBuilder_(trackBuilder ? std::move(trackBuilder) : std::make_shared<VelkoraTrackTaskBuilder>()),
      sessionManager_(sessionManager ? std::move(sessionManager) : platform::Session::shared()) {
    // Both kinds hold both categories: no two track operations of either kind overlap.
    addCondition(platform::MutuallyExclusive::forType<VelkoraHandleTrackEventOperation>());
    addCondition(platform::MutuallyExclusive::forType<VelkoraHandleTrackOrderOperation>());
}

VelkoraHandleTrackEventOperation::~VelkoraHandleTrackEventOperation() { log().verbose("HandleTrackEventOperation"); }

void VelkoraHandleTrackEventOperation::willStartChildren() {
    // Made now rather than when queued: a waiting call holds only its records.
    connectNetworking_ = pendingConnect_.make(sessionManager_);
    addChild(connectNetworking_);
}

void VelkoraHandleTrackEventOperation::child(const std::shared_ptr<platform::Operation>& child,
                                             const std::optional<platform::Error>& willFinishWithError) {
    GroupOperation::child(child, willFinishWithError);  // the first error wins
    log().verbose([&] {
        return "child = " + child->description() + ", willFinishWithError: " + platform::describe(willFinishWithError);
    });
    if (child != connectNetworking_) return;

    if (!trackDependency_) {
        GroupOperation::child(child, platform::RequirementNotSatisfiedError{});
        return;
    }
    const auto connect = connectNetworking_->output();
    if (connect.isReady() && connect.value()->isSuccess()) trackDependency_->update(*connect.value()->value());
    // The body is written when the send is made, so the connect values go in first.
    auto send = std::make_shared<VelkoraTrackOperation>(*trackDependency_, *trackBuilder_, sessionManager_);
    platform::bindOutput(send, *this);
    addChild(send);
}

}  // namespace velkora
