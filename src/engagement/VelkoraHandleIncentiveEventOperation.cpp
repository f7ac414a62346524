#include "engagement/VelkoraHandleIncentiveEventOperation.hpp"

#include "model/VelkoraErrorsValue.hpp"
#include "platform/http/Session.hpp"
#include "platform/operations/MutuallyExclusive.hpp"
#include "platform/operations/OperationError.hpp"

namespace velkora {

VelkoraHandleIncentiveEventOperation::VelkoraHandleIncentiveEventOperation(
    const VelkoraConnectParams& connectDependency, std::shared_ptr<VelkoraConnectTaskBuilder> connectBuilder,
    std::shared_ptr<VelkoraIncentiveParams> incentiveDependency,
    std::shared_ptr<VelkoraIncentiveTaskBuilder> incentiveBuilder, std::shared_ptr<platform::Session> sessionManager)
    : pendingConnect_(connectDependency, std::move(connectBuilder)),
      incentiveDependency_(std::move(incentiveDependency)),
      incentiveBuilder_(incentiveBuilder ? std::move(incentiveBuilder) : std::make_shared<VelkoraIncentiveTaskBuilder>()),
      sessionManager_(sessionManager ? std::move(sessionManager) : platform::Session::shared()) {
    addCondition(platform::MutuallyExclusive::forType<VelkoraHandleIncentiveEventOperation>());
}

VelkoraHandleIncentiveEventOperation::~VelkoraHandleIncentiveEventOperation() {
    log().verbose("HandleIncentiveEventOperation");
}

void VelkoraHandleIncentiveEventOperation::willStartChildren() {
    // Made now rather than when queued: a waiting call holds only its records.
    connectNetworking_ = pendingConnect_.make(sessionManager_);
    addChild(connectNetworking_);
}

void VelkoraHandleIncentiveEventOperation::child(const std::shared_ptr<platform::Operation>& child,
                                                 const std::optional<platform::Error>& willFinishWithError) {
    GroupOperation::child(child, willFinishWithError);  // the first error wins
    log().verbose([&] {
        return "child = " + child->description() + ", willFinishWithError: " + platform::describe(willFinishWithError);
    });
    if (child == connectNetworking_) {
        connectDidFinish();
    } else if (incentiveChild_ && child == incentiveChild_) {
        incentiveDidFinish(*incentiveChild_);
    }
}

void VelkoraHandleIncentiveEventOperation::connectDidFinish() {
    const auto output = connectNetworking_->output();
    // Without a reply the connect exchange's own error, taken above, is the outcome.
    if (output.isPending() || !output.value()->isSuccess()) return;
    const VelkoraConnectResponse& reply = *output.value()->value();

    const auto& variant = reply.variant();
    if (!variant || variant->isControl()) {
        GroupOperation::child(connectNetworking_, toError(VelkoraErrors::controlUser()));
        return;
    }
    if (!incentiveDependency_) {
        GroupOperation::child(connectNetworking_, platform::RequirementNotSatisfiedError{});
        return;
    }
    // The incentive body is written when its exchange is made, so the id goes in first.
    incentiveDependency_->update(reply);
    incentiveChild_ = std::make_shared<VelkoraIncentiveOperation>(*incentiveDependency_, *incentiveBuilder_, sessionManager_);
    platform::bindOutput(incentiveChild_, *this);
    addChild(incentiveChild_);
}

void VelkoraHandleIncentiveEventOperation::incentiveDidFinish(const VelkoraIncentiveOperation& incentive) {
    // Nothing parsed: the request was not sent or failed. Its error ends the call, so the
    // caller reports it instead of staying silent.
    if (!incentive.output().isPending()) return;
    auto cause = incentive.exchangeError();
    GroupOperation::child(incentiveChild_, cause ? *cause : platform::Error(platform::UnknownError{}));
}

}  // namespace velkora
