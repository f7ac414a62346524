/*
 * Wraps the incentive request-then-parse exchange as a single child group whose result travels
 * only through the parse step's output. The exchange's error is recorded apart and never becomes
 * this group's own error. Callers read the outcome from output and the cause from exchangeError().
 */
#include "engagement/VelkoraIncentiveOperation.hpp"

#include "platform/http/Session.hpp"
#include "platform/operations/OperationError.hpp"

namespace velkora {

VelkoraIncentiveOperation::VelkoraIncentiveOperation(const VelkoraIncentiveParams& dependency,
                                                     VelkoraIncentiveTaskBuilder& builder,
                                                     std::shared_ptr<platform::Session> sessionManager) {
    auto parseOperation = std::make_shared<VelkoraParseIncentiveOperation>();
    addChild(std::make_shared<VelkoraIncentiveNetworking>(
        dependency, sessionManager ? std::move(sessionManager) : platform::Session::shared(), builder, parseOperation));
    platform::bindOutput(parseOperation, *this);
}

void VelkoraIncentiveOperation::child(const std::shared_ptr<platform::Operation>& child,
                                      const std::optional<platform::Error>& willFinishWithError) {
    // Stored on every child finish, so a successful exchange leaves none here.
    exchangeError_.set(willFinishWithError);
    // The exchange's error stays out: the outcome travels in the output.
    GroupOperation::child(child, error());
    log().verbose([&] {
        return "child = " + child->description() + ", willFinishWithError: " + platform::describe(willFinishWithError);
    });
}

}  // namespace velkora
