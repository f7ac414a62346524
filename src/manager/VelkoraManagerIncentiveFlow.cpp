// The incentive flow: ask for the cart's incentive, keep the reply, mark a tier rise, report.
#include "manager/VelkoraManager.hpp"

#include "engagement/VelkoraConnectParams.hpp"
#include "engagement/VelkoraConnectTaskBuilder.hpp"
#include "engagement/VelkoraHandleIncentiveEventOperation.hpp"
#include "engagement/VelkoraIncentiveParams.hpp"
#include "engagement/VelkoraIncentiveTaskBuilder.hpp"
#include "model/VelkoraErrorDomain.hpp"
#include "model/VelkoraErrorsValue.hpp"
#include "platform/operations/OperationQueue.hpp"
#include "tracking/VelkoraExchangeFailure.hpp"

#include <velkora/VelkoraIncentiveResponse.hpp>

#include <utility>

namespace velkora {

namespace {

// -1 stands for "no tier": no reply yet, or a reply without a current tier.
std::int64_t tierIndex(const std::shared_ptr<const VelkoraIncentiveResponse>& reply) {
    return reply && reply->currentTier() ? reply->currentTier()->index() : -1;
}

}  // namespace

void VelkoraManager::getIncentive(VelkoraCart with, VelkoraPageType pageType, const std::string& function) {
    if (refusedInForkedChild(Channel::incentive)) {
        return;
    }
    if (!acceptPageKind(pageType, Channel::incentive)) {
        return;
    }
    // One capture: the configured test and the record read one configuration.
    const RecordSources sources = recordSources();
    if (!acceptConfigured(sources, Channel::incentive, function)) {
        return;
    }
    auto incentiveParams = VelkoraIncentiveParams::make(std::move(with), pageType, sources.configuration);
    if (!incentiveParams) {
        report(Channel::incentive, convertErrorToNSError(VelkoraErrors::unknownError()));
        return;
    }
    auto connectBuilder = std::make_shared<VelkoraConnectTaskBuilder>(hostEnvironment());
    connectBuilder->setQueue(queue_->underlyingQueue());
    auto incentiveBuilder = std::make_shared<VelkoraIncentiveTaskBuilder>(hostEnvironment());
    incentiveBuilder->setQueue(queue_->underlyingQueue());
    auto operation = std::make_shared<VelkoraHandleIncentiveEventOperation>(
        VelkoraConnectParams(incentiveParams->audience(), incentiveParams->cart()), std::move(connectBuilder),
        incentiveParams, std::move(incentiveBuilder), sessionManager_);

    auto once = std::make_shared<CallReport>(Channel::incentive);
    // Applied as the operation finishes, while it still holds the incentive category: the next
    // incentive call starts only once this one's reply is kept and its tier compared. Reported
    // once it has left the queue, so a call made from the report goes ahead.
    struct Outcome {
        bool applied = false;
        bool failed = false;
        std::optional<IncentiveReports> reports;
    };
    auto outcome = std::make_shared<Outcome>();
    std::weak_ptr<VelkoraManager> weak = weak_from_this();
    operation->addWillFinishObserver([weak, incentiveParams, once, outcome](
                                         const std::shared_ptr<platform::Operation>& finishing,
                                         const std::optional<platform::Error>& error) {
        auto self = weak.lock();
        const auto* incentive = dynamic_cast<const VelkoraHandleIncentiveEventOperation*>(finishing.get());
        // A cancelled call is reported as cancelled and changes nothing.
        if (!self || incentive == nullptr || finishing->isCancelled() || !once->take()) return;
        outcome->applied = true;
        try {
            outcome->reports = self->applyGetIncentiveResponse(*incentive, error, *incentiveParams);
        } catch (...) {
            outcome->failed = true;
        }
    });
    operation->addDidFinishObserver([weak, once, outcome](const std::shared_ptr<platform::Operation>&,
                                                          const std::optional<platform::Error>&) {
        auto self = weak.lock();
        // Not applied: a cancelled call, which its did-cancel observer reported.
        if (!self || !outcome->applied) return;
        if (!outcome->failed) {
            try {
                self->postIncentiveReports(std::move(outcome->reports));
                return;
            } catch (...) {
            }
        }
        CallReport::postStandIn(*self, once);
    });
    operation->addDidCancelObserver(
        [weak, once](const std::shared_ptr<platform::Operation>&, const std::optional<platform::Error>&) {
            if (auto self = weak.lock()) {
                self->reportOnce(once, [&] {
                    self->reportIncentive(nullptr, toError(VelkoraErrors::operationCanceled()).bridged());
                });
            }
        });
    queue_->addOperation(operation);
}

std::optional<VelkoraManager::IncentiveReports> VelkoraManager::applyGetIncentiveResponse(
    const VelkoraHandleIncentiveEventOperation& operation, const std::optional<platform::Error>& error,
    const VelkoraIncentiveParams& incentiveParams) {
    const auto output = operation.output();
    if (output.isReady() && output.value()->isSuccess()) {
        const auto reply = *output.value()->value();
        if (dependencies_.willStoreIncentiveReply) dependencies_.willStoreIncentiveReply();
        std::int64_t oldIndex = -1;
        {
            std::lock_guard lock(mutex_);
            oldIndex = tierIndex(lastReceivedIncentiveResposne_);
            lastReceivedIncentiveResposne_ = reply;
        }
        // Stored first, so the tier-reached record carries the new reply's tier. Its refusal
        // (the library is no longer configured) and the incentive are one finish's reports:
        // one task delivers both, the track report first.
        std::optional<TrackReport> tierReached;
        if (oldIndex < tierIndex(reply)) {
            if (auto refusal = trackTierReach(incentiveParams.pageType(), incentiveParams.cart())) {
                tierReached = TrackReport{nullptr, std::move(refusal)};
            }
        }
        return IncentiveReports{std::move(tierReached), IncentiveReport{reply, std::nullopt}};
    }
    if (output.isReady()) {
        return IncentiveReports{std::nullopt, IncentiveReport{nullptr, output.value()->error()->bridged()}};
    }
    if (error) {
        // The exchange's own failure, not the framework's wrapper around it, whichever of its
        // steps happened to finish last.
        return IncentiveReports{std::nullopt, IncentiveReport{nullptr, exchangeFailure(*error).bridged()}};
    }
    return std::nullopt;
}

void VelkoraManager::postIncentiveReports(std::optional<IncentiveReports> reports) const {
    if (reports) postReports(std::move(reports->tierReached), std::move(reports->incentive));
}

}  // namespace velkora
