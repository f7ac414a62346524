/*
 * Builds the connect exchange, a request followed by a parse, from a shared copy of the request
 * record. VelkoraPendingConnect builds it on demand, only once. VelkoraConnectOperation runs it as
 * its only child, binds the parse operation's output as its own output, and records the exchange's
 * error apart from its own.
 */
#include "engagement/VelkoraConnectOperation.hpp"

#include "platform/http/Session.hpp"
#include "platform/operations/OperationError.hpp"

namespace velkora {

VelkoraPendingConnect::VelkoraPendingConnect(const VelkoraConnectParams& dependency,
                                             std::shared_ptr<VelkoraConnectTaskBuilder> builder)
    : dependency_(std::make_shared<const VelkoraConnectParams>(dependency)),
      builder_(builder ? std::move(builder) : std::make_shared<VelkoraConnectTaskBuilder>()) {}

std::shared_ptr<VelkoraConnectNetworking> VelkoraPendingConnect::make(std::shared_ptr<platform::Session> sessionManager) {
    // Both builder_ and dependency_ are given up by the first call, so every later call returns
    // null.
    if (!builder_) return nullptr;
    auto exchange = std::make_shared<VelkoraConnectNetworking>(std::move(dependency_), std::move(sessionManager),
                                                               *builder_, std::make_shared<VelkoraParseConnectOperation>());
    builder_.reset();
    return exchange;
}

VelkoraConnectOperation::VelkoraConnectOperation(const VelkoraConnectParams& dependency,
                                                 VelkoraConnectTaskBuilder& builder,
                                                 std::shared_ptr<platform::Session> sessionManager) {
    auto parseOperation = std::make_shared<VelkoraParseConnectOperation>();
    addChild(std::make_shared<VelkoraConnectNetworking>(
        std::make_shared<const VelkoraConnectParams>(dependency),
        sessionManager ? std::move(sessionManager) : platform::Session::shared(), builder, parseOperation));
    // Binding makes the parse result, success or parse failure, this group's output.
    platform::bindOutput(parseOperation, *this);
}

void VelkoraConnectOperation::child(const std::shared_ptr<platform::Operation>& child,
                                    const std::optional<platform::Error>& willFinishWithError) {
    // The error is stored before forwarding so that exchangeError() can report it. The operation's
    // own error() is passed on in its place.
    exchangeError_.set(willFinishWithError);
    // The exchange's error stays out: the outcome travels in the output.
    GroupOperation::child(child, error());
    log().verbose([&] {
        return "child = " + child->description() + ", willFinishWithError: " + platform::describe(willFinishWithError);
    });
}

}  // namespace velkora
