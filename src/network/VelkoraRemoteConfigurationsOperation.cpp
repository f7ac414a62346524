/*
 * Runs the remote-configuration exchange as a group operation. When it starts, it builds one
 * exchange child that describes the request through the builder and sends it through the session.
 * It then binds the parse step's output to this operation's output. Errors reported by children
 * are replaced by the operation's own, so only the output carries the outcome.
 */
#include "network/VelkoraRemoteConfigurationsOperation.hpp"

#include "network/VelkoraDataNetworkGroupOperation.hpp"
#include "network/VelkoraParseRemoteConfigurationsOperation.hpp"
#include "platform/http/Session.hpp"
#include "platform/operations/OperationError.hpp"

namespace velkora {

VelkoraRemoteConfigurationsOperation::VelkoraRemoteConfigurationsOperation(
    const VelkoraRemoteConfigurationRequest& dependency, VelkoraRemoteConfigurationsTaskBuilder builder,
    std::shared_ptr<platform::Session> sessionManager)
    : dependency_(std::make_shared<const VelkoraRemoteConfigurationRequest>(dependency)),
      builder_(std::move(builder)),
      sessionManager_(sessionManager ? std::move(sessionManager) : platform::Session::shared()) {}

void VelkoraRemoteConfigurationsOperation::willStartChildren() {
    // Made when it runs, and described when sent: configuring costs its caller neither.
    auto parseOperation = std::make_shared<VelkoraParseRemoteConfigurationsOperation>();
    using Exchange = VelkoraDataNetworkGroupOperation<VelkoraRemoteConfigurationsTaskBuilder,
                                                      VelkoraRemoteConfigurationResponse,
                                                      VelkoraParseRemoteConfigurationsOperation>;
    // Moves the request and session out of this operation, so this step must run at most once. The
    // builder is copied and stays.
    addChild(std::make_shared<Exchange>(std::move(dependency_), std::move(sessionManager_), builder_, parseOperation));
    platform::bindOutput(parseOperation, *this);
}

void VelkoraRemoteConfigurationsOperation::child(const std::shared_ptr<platform::Operation>& child,
                                                 const std::optional<platform::Error>& /*willFinishWithError*/) {
    // The exchange's error stays out: the outcome travels in the output.
    const auto kept = error();
    // Passes the operation's current error instead of the child's. A failed exchange therefore
    // never sets an error here.
    GroupOperation::child(child, kept);
    log().verbose([&] {
        return "child = " + child->description() + ", willFinishWithError: " + platform::describe(kept);
    });
}

}  // namespace velkora
