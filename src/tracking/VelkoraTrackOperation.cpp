#include "tracking/VelkoraTrackOperation.hpp"

#include "network/VelkoraDataNetworkGroupOperation.hpp"
#include "platform/http/Session.hpp"
#include "platform/operations/OperationError.hpp"
#include "tracking/VelkoraExchangeFailure.hpp"
#include "tracking/VelkoraParseTrackOperation.hpp"

namespace velkora {

VelkoraTrackOperation::VelkoraTrackOperation(const VelkoraTrackParams& dependency, VelkoraTrackTaskBuilder& builder,
                                             std::shared_ptr<platform::Session> sessionManager) {
    auto parseOperation = std::make_shared<VelkoraParseTrackOperation>();
    using Exchange = VelkoraDataNetworkGroupOperation<VelkoraTrackTaskBuilder, VelkoraTrackResponse,
                                                      VelkoraParseTrackOperation>;
    addChild(std::make_shared<Exchange>(dependency, sessionManager ? std::move(sessionManager) : platform::Session::shared(),
                                        builder, parseOperation));
    platform::bindOutput(parseOperation, *this);
}

void VelkoraTrackOperation::child(const std::shared_ptr<platform::Operation>& child,
                                  const std::optional<platform::Error>& willFinishWithError) {
    // The exchange's error stays out of the send; a send that got no answer says why in its
    // output instead, so the operation that runs it can report it.
    const auto kept = error();
    GroupOperation::child(child, kept);
    settleOutput<VelkoraTrackResponse>(*this, willFinishWithError);
    log().verbose([&] {
        return "child = " + child->description() + ", willFinishWithError: " + platform::describe(willFinishWithError);
    });
}

}  // namespace velkora
