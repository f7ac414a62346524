#include "engagement/VelkoraConnectOperation.hpp"

#include "platform/http/Session.hpp"
#include "platform/operations/OperationError.hpp"

namespace velkora {

VelkoraConnectOperation::VelkoraConnectOperation(const VelkoraConnectParams& dependency,
                                                 VelkoraConnectTaskBuilder& builder,
                                                 std::shared_ptr<platform::Session> sessionManager) {
    auto parseOperation = std::make_shared<VelkoraParseConnectOperation>();
    addChild(std::make_shared<VelkoraConnectNetworking>(
        std::make_shared<const VelkoraConnectParams>(dependency),
        sessionManager ? std::move(sessionManager) : platform::Session::shared(), builder, parseOperation));
    platform::bindOutput(parseOperation, *this);
}

void VelkoraConnectOperation::child(const std::shared_ptr<platform::Operation>& child,
                                    const std::optional<platform::Error>& willFinishWithError) {
    exchangeError_.set(willFinishWithError);
    // The exchange's error stays out: the outcome travels in the output.
    GroupOperation::child(child, error());
    log().verbose("child = " + child->description() + ", willFinishWithError: " + platform::describe(willFinishWithError));
}

}  // namespace velkora
