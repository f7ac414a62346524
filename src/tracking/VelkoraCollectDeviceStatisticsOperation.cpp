#include "tracking/VelkoraCollectDeviceStatisticsOperation.hpp"

#include "network/VelkoraDataNetworkGroupOperation.hpp"
#include "platform/http/Session.hpp"
#include "platform/operations/OperationError.hpp"
#include "tracking/VelkoraExchangeFailure.hpp"
#include "tracking/VelkoraParseTrackOperation.hpp"

namespace velkora {

VelkoraCollectDeviceStatisticsOperation::VelkoraCollectDeviceStatisticsOperation(
    const VelkoraTrackDeviceStatistics& dependency, VelkoraCollectDeviceStatisticsTaskBuilder builder,
    std::shared_ptr<platform::Session> sessionManager) {
    auto parseOperation = std::make_shared<VelkoraParseTrackOperation>();
    using Exchange = VelkoraDataNetworkGroupOperation<VelkoraCollectDeviceStatisticsTaskBuilder, VelkoraTrackResponse,
                                                      VelkoraParseTrackOperation>;
    // Described (and scrambled) only as it is sent, so a page view's caller does no JSON work for it.
    addChild(std::make_shared<Exchange>(std::make_shared<const VelkoraTrackDeviceStatistics>(dependency),
                                        sessionManager ? std::move(sessionManager) : platform::Session::shared(),
                                        builder, parseOperation));
    platform::bindOutput(parseOperation, *this);
}

void VelkoraCollectDeviceStatisticsOperation::child(const std::shared_ptr<platform::Operation>& child,
                                                    const std::optional<platform::Error>& willFinishWithError) {
    // The exchange's error stays out of the operation: the outcome travels in the output.
    const auto kept = error();
    GroupOperation::child(child, kept);
    settleOutput<VelkoraTrackResponse>(*this, willFinishWithError);
    log().verbose([&] {
        return "child = " + child->description() + ", willFinishWithError: " + platform::describe(willFinishWithError);
    });
}

}  // namespace velkora
