// The tracking flows: one record per shopper event, one queued operation per call, one report.
#include "manager/VelkoraManager.hpp"

#include "engagement/VelkoraConnectParams.hpp"
#include "engagement/VelkoraConnectTaskBuilder.hpp"
#include "model/VelkoraAudience.hpp"
#include "model/VelkoraConfigurationsAccess.hpp"
#include "model/VelkoraConstants.hpp"
#include "model/VelkoraErrorDomain.hpp"
#include "model/VelkoraErrorsValue.hpp"
#include "model/VelkoraPageTypeString.hpp"
#include "platform/operations/OperationQueue.hpp"
#include "platform/operations/OperationSlots.hpp"
#include "tracking/VelkoraCollectDeviceStatisticsOperation.hpp"
#include "tracking/VelkoraExchangeFailure.hpp"
#include "tracking/VelkoraHandleTrackEventOperation.hpp"
#include "tracking/VelkoraHandleTrackOrderOperation.hpp"
#include "tracking/VelkoraTrackDeviceStatistics.hpp"
#include "tracking/VelkoraTrackParams.hpp"
#include "tracking/VelkoraTrackTaskBuilder.hpp"

#include <velkora/VelkoraTrackResponse.hpp>

#include <utility>

namespace velkora {

// Builds one record from the shared snapshot. The last incentive and the configuration both come
// from the same sources value, so a record never mixes two states. sums is optional: only the
// purchase records pass one.
std::shared_ptr<VelkoraTrackParams> VelkoraManager::newRecord(VelkoraEventType eventType, VelkoraPageType pageView,
                                                              const VelkoraCart& cart, const RecordSources& sources,
                                                              const VelkoraCartSums* sums) {
    return VelkoraTrackParams::make(eventType, pageView, cart, sources.lastIncentive, sources.configuration, sums);
}

// Unlike the other track calls, this one takes its snapshot with recordSources(true) and uses its
// appStarted and sampled decisions, so the statistics uploads and the page-view record agree on a
// single state.
void VelkoraManager::trackPageView(VelkoraPageType pageView, VelkoraCart cart, std::optional<std::string> referrer,
                                   std::optional<std::string> pageReferrer, std::optional<std::string> couponCode,
                                   bool hasDisplayedVelkoraIncentive, const std::string& function) {
    if (refusedInForkedChild(Channel::track)) {
        return;
    }
    if (!acceptPageKind(pageView, Channel::track)) {
        return;
    }
    // One capture: the record, the sampling and the first-page decision see one state.
    const RecordSources sources = recordSources(true);
    auto record = newRecord(VelkoraEventType::pageView, pageView, cart, sources);
    record->setReferrer(std::move(referrer));
    record->setPageReferrer(std::move(pageReferrer));
    record->setCouponCode(std::move(couponCode));
    // Page views always carry a one-element applied-coupon list holding kEmptyString, rather than
    // leaving the field unset as the other coupon events do.
    record->setAppliedCoupon(std::vector<std::string>{kEmptyString});
    record->setHasDisplayedVelkoraIncentive(hasDisplayedVelkoraIncentive);

    // Sampling alone decides the statistics, configured or not.
    if (sources.appStarted) {
        // The device-statistics uploads are queued before the page-view record, and they go ahead
        // even when track later refuses the record as not configured.
        trackAppStarted(pageView, sources);
    }
    if (sources.sampled) {
        trackPageChange(pageView, sources);
    }
    track(std::move(record), cart, function, sources);
}

// Every coupon-style event follows this shape: first the forked-child check, then a fresh
// snapshot, then the shared helper, which also checks the page kind.
void VelkoraManager::trackMinimizeView(VelkoraPageType pageView, VelkoraCart cart, std::optional<std::string> couponCode,
                                       const std::string& function) {
    if (refusedInForkedChild(Channel::track)) {
        return;
    }
    trackEventsWithCoupon(VelkoraEventType::widgetMinimizeView, pageView, cart, std::move(couponCode), function,
                          recordSources());
}

void VelkoraManager::trackMaximizeView(VelkoraPageType pageView, VelkoraCart cart, std::optional<std::string> couponCode,
                                       const std::string& function) {
    if (refusedInForkedChild(Channel::track)) {
        return;
    }
    trackEventsWithCoupon(VelkoraEventType::widgetMaximizeView, pageView, cart, std::move(couponCode), function,
                          recordSources());
}

void VelkoraManager::trackCopyCoupon(VelkoraPageType pageView, VelkoraCart cart, std::optional<std::string> couponCode,
                                     const std::string& function) {
    if (refusedInForkedChild(Channel::track)) {
        return;
    }
    trackEventsWithCoupon(VelkoraEventType::copyCoupon, pageView, cart, std::move(couponCode), function,
                          recordSources());
}

void VelkoraManager::trackInsertCouponToCart(VelkoraPageType pageView, VelkoraCart cart,
                                             std::optional<std::string> couponCode, const std::string& function) {
    if (refusedInForkedChild(Channel::track)) {
        return;
    }
    trackEventsWithCoupon(VelkoraEventType::insertCouponToCart, pageView, cart, std::move(couponCode), function,
                          recordSources());
}

void VelkoraManager::trackClearCart(VelkoraPageType pageView, VelkoraCart cart, std::optional<std::string> couponCode,
                                    const std::string& function) {
    if (refusedInForkedChild(Channel::track)) {
        return;
    }
    trackEventsWithCoupon(VelkoraEventType::clearCart, pageView, cart, std::move(couponCode), function,
                          recordSources());
}

// The added and removed paths differ only in the event type they pass to trackItemAddedOrRemoved.
void VelkoraManager::trackItemAddedToCart(VelkoraPageType pageView, VelkoraCart cart, VelkoraProduct product,
                                          const std::string& function) {
    if (refusedInForkedChild(Channel::track)) {
        return;
    }
    trackItemAddedOrRemoved(VelkoraEventType::addItemToCart, pageView, cart, product, function, recordSources());
}

void VelkoraManager::trackItemRemovedFromCart(VelkoraPageType pageView, VelkoraCart cart, VelkoraProduct product,
                                              const std::string& function) {
    if (refusedInForkedChild(Channel::track)) {
        return;
    }
    trackItemAddedOrRemoved(VelkoraEventType::removeItemFromCart, pageView, cart, product, function,
                            recordSources());
}

// sources arrives by value, so this record uses the snapshot the caller captured and not a newer
// one. A refused page kind is reported by acceptPageKind and builds no record.
void VelkoraManager::trackEventsWithCoupon(VelkoraEventType eventType, VelkoraPageType pageView,
                                           const VelkoraCart& cart, std::optional<std::string> couponCode,
                                           const std::string& function, RecordSources sources) {
    if (!acceptPageKind(pageView, Channel::track)) {
        return;
    }
    auto record = newRecord(eventType, pageView, cart, sources);
    record->setCouponCode(std::move(couponCode));
    track(std::move(record), cart, function, sources);
}

// Copies the product's list price, quantity, SKU and categories onto the record. The quantity is
// widened to int64 to match the record's setter.
void VelkoraManager::trackItemAddedOrRemoved(VelkoraEventType eventType, VelkoraPageType pageView,
                                             const VelkoraCart& cart, const VelkoraProduct& product,
                                             const std::string& function, RecordSources sources) {
    if (!acceptPageKind(pageView, Channel::track)) {
        return;
    }
    auto record = newRecord(eventType, pageView, cart, sources);
    record->setOriginalPrice(product.listPrice());
    // The cast is done here, so a quantity type that differs from int64 is converted rather than
    // passed through.
    record->setQuantity(static_cast<std::int64_t>(product.quantity()));
    record->setSku(product.sku());
    record->setCategory(product.categories());
    track(std::move(record), cart, function, sources);
}

// Called from applyGetIncentiveResponse after the new reply is stored. The fresh snapshot
// therefore carries that reply as its last incentive, and the tier-reached record describes the
// newly reached tier.
std::optional<NSError> VelkoraManager::trackTierReach(VelkoraPageType pageView, const VelkoraCart& cart) {
    // Runs on a library thread: refusals go back to the caller, which reports them with the
    // incentive through the report executor, never from here.
    const RecordSources sources = recordSources();
    // Stands in for acceptPageKind, which would report on its own. Here an unrecognised page kind
    // turns into an unknown-error value that is handed back to the caller.
    if (!VelkoraPageTypeString::init(pageView)) {
        return convertErrorToNSError(VelkoraErrors::unknownError());
    }
    auto record = newRecord(VelkoraEventType::tierReach, pageView, cart, sources);
    record->setCouponCode(std::nullopt);
    // Uses queueTrack and not track, so a not-configured refusal is returned to the incentive flow
    // rather than reported on the track channel.
    return queueTrack(std::move(record), cart, kEmptyString, sources);
}

// Builds one order-line record per cart item and then a single order record, and sends them all as
// one queued order operation.
void VelkoraManager::trackCompletedPurchase(VelkoraPageType pageView, VelkoraCart cart,
                                            std::optional<std::string> trackingId,
                                            std::optional<std::string> couponCode,
                                            std::optional<std::vector<std::string>> appliedCoupons,
                                            double cartDiscountValueOfVelkora, bool hasAddedOtherIncentiveTypes,
                                            const std::string& function) {
    if (refusedInForkedChild(Channel::track)) {
        return;
    }
    if (!acceptPageKind(pageView, Channel::track)) {
        return;
    }
    // Floating-point equality on purpose: NaN equals nothing, itself included.
    const bool isOrganicDiscount = cart.discountValue().value_or(0) == cartDiscountValueOfVelkora;
    const RecordSources sources = recordSources();  // one snapshot for the whole purchase
    // Every record carries the cart's sums: added up once, not once per line.
    const VelkoraCartSums sums = VelkoraCartSums::of(cart);
    // The reserve covers one line record per item plus the trailing order record, so the loop and
    // the final push never reallocate.
    std::vector<std::shared_ptr<VelkoraTrackParams>> records;
    records.reserve(cart.items().size() + 1);
    for (const auto& item : cart.items()) {
        records.push_back(trackOrderLinePixel(pageView, cart, item, couponCode, trackingId, appliedCoupons,
                                              cartDiscountValueOfVelkora, isOrganicDiscount, sources, sums));
    }
    // The order record goes last. trackOrder searches for it by event type, so its position is not
    // what identifies it.
    records.push_back(trackOrderPixel(pageView, cart, trackingId, couponCode, appliedCoupons, isOrganicDiscount,
                                      hasAddedOtherIncentiveTypes, sources, sums));
    trackOrder(std::move(records), cart, function, sources);
}

// Each line's purchase amount is the item's own price. The cart discount is the caller's
// cartDiscountValueOfVelkora, whereas the order record stores the cart's own discount.
std::shared_ptr<VelkoraTrackParams> VelkoraManager::trackOrderLinePixel(
    VelkoraPageType pageView, const VelkoraCart& cart, const VelkoraProduct& currentProduct,
    const std::optional<std::string>& couponCode, const std::optional<std::string>& trackingId,
    const std::optional<std::vector<std::string>>& appliedCoupons, double cartDiscountValueOfVelkora,
    bool isOrganicDiscount, const RecordSources& sources, const VelkoraCartSums& sums) const {
    auto record = newRecord(VelkoraEventType::orderLinePixel, pageView, cart, sources, &sums);
    record->setPurchaseAmount(currentProduct.price());
    record->setOriginalPrice(currentProduct.listPrice());
    record->setQuantity(static_cast<std::int64_t>(currentProduct.quantity()));
    record->setTrackingId(trackingId);
    record->setCartDiscountValue(cartDiscountValueOfVelkora);
    record->setSku(currentProduct.sku());
    record->setCategory(currentProduct.categories());
    record->setCouponCode(couponCode);
    record->setAppliedCoupon(appliedCoupons);
    record->setOrganicDiscount(isOrganicDiscount);
    return record;
}

// The purchase amount is the cart total, and the discount is the cart's discount value, or 0 when
// it has none. Only this record gets setBrivantelPixel and the other-incentive flag.
std::shared_ptr<VelkoraTrackParams> VelkoraManager::trackOrderPixel(
    VelkoraPageType pageView, const VelkoraCart& cart, const std::optional<std::string>& trackingId,
    const std::optional<std::string>& couponCode, const std::optional<std::vector<std::string>>& appliedCoupons,
    bool organicDiscount, bool hasAddedOtherIncentiveTypes, const RecordSources& sources,
    const VelkoraCartSums& sums) const {
    auto record = newRecord(VelkoraEventType::orderPixel, pageView, cart, sources, &sums);
    record->setPurchaseAmount(cart.total());
    record->setTrackingId(trackingId);
    record->setCartDiscountValue(cart.discountValue().value_or(0));
    record->setCouponCode(couponCode);
    record->setAppliedCoupon(appliedCoupons);
    record->setOrganicDiscount(organicDiscount);
    record->setAddedOtherIncentiveType(hasAddedOtherIncentiveTypes);
    record->setBrivantelPixel();
    return record;
}

// The fire-and-report form of queueTrack. It returns nothing, because a refusal is reported on the
// track channel right away.
void VelkoraManager::track(std::shared_ptr<VelkoraTrackParams> with, const VelkoraCart& cart,
                           const std::string& function, const RecordSources& sources) {
    if (auto refusal = queueTrack(std::move(with), cart, function, sources)) {
        report(Channel::track, *refusal);
    }
}

// The configured check comes first, so an unconfigured library yields its refusal even when the
// record is null. A null record on a configured library returns no refusal and queues nothing.
std::optional<NSError> VelkoraManager::queueTrack(std::shared_ptr<VelkoraTrackParams> with, const VelkoraCart& cart,
                                                  const std::string& function, const RecordSources& sources) {
    if (auto refusal = refusalIfUnconfigured(sources, function)) {
        return refusal;
    }
    if (!with) {
        return std::nullopt;  // a page kind without a case was refused before
    }
    const VelkoraEventType eventType = with->eventType();
    const VelkoraPageType pageType = with->pageType().pageType();
    // The lambda captures with by reference and moves it into the operation. That works only
    // because queueTrackExchange calls make synchronously, before this frame returns.
    return queueTrackExchange(pageType, cart, eventType,
                       [&](const VelkoraConnectParams& connect, std::shared_ptr<VelkoraConnectTaskBuilder> connectBuilder,
                           std::shared_ptr<VelkoraTrackTaskBuilder> trackBuilder) {
                           return std::make_shared<VelkoraHandleTrackEventOperation>(
                               connect, std::move(connectBuilder), std::move(with), std::move(trackBuilder),
                               sessionManager_);
                       },
                       sources);
}

// acceptConfigured reports its own refusal. After it passes, the whole vector, line records
// included, goes into one operation, so a purchase is one exchange with one report.
void VelkoraManager::trackOrder(std::vector<std::shared_ptr<VelkoraTrackParams>> with, const VelkoraCart& cart,
                                const std::string& function, const RecordSources& sources) {
    if (!acceptConfigured(sources, Channel::track, function)) {
        return;
    }
    // The order record alone names the purchase's page kind and result.
    std::shared_ptr<VelkoraTrackParams> order;
    // Takes the first non-null record whose type is orderPixel. If none is found, for example
    // because its make returned null, nothing is queued and nothing is reported.
    for (const auto& record : with) {
        if (record && record->eventType() == VelkoraEventType::orderPixel) {
            order = record;
            break;
        }
    }
    if (!order) {
        return;
    }
    // The make lambda moves the whole vector in by reference, which is valid because
    // queueTrackExchange invokes it before returning.
    auto refusal = queueTrackExchange(order->pageType().pageType(), cart, VelkoraEventType::orderPixel,
                       [&](const VelkoraConnectParams& connect, std::shared_ptr<VelkoraConnectTaskBuilder> connectBuilder,
                           std::shared_ptr<VelkoraTrackTaskBuilder> trackBuilder) {
                           return std::make_shared<VelkoraHandleTrackOrderOperation>(
                               connect, std::move(connectBuilder), std::move(with), std::move(trackBuilder),
                               sessionManager_);
                       },
                       sources);
    if (refusal) {
        report(Channel::track, *refusal);
    }
}

// Resolves the audience for the cart, page kind and configuration. If none is found, it returns an
// unknown-error value and builds nothing. Otherwise it builds both task builders, queues the
// operation that make returns, and always returns no refusal.
std::optional<NSError> VelkoraManager::queueTrackExchange(VelkoraPageType pageType, const VelkoraCart& cart,
                                                          VelkoraEventType forEvent, const MakeTrackOperation& make,
                                                          const RecordSources& sources) {
    const auto audience = getAudience(cart.cartId(), pageType, sources.configuration);
    if (!audience) {
        return convertErrorToNSError(VelkoraErrors::unknownError());
    }
    // Replies are delivered on the shared queue's own serial queue.
    auto connectBuilder = std::make_shared<VelkoraConnectTaskBuilder>(hostEnvironment());
    connectBuilder->setQueue(queue_->underlyingQueue());
    auto trackBuilder = std::make_shared<VelkoraTrackTaskBuilder>(hostEnvironment());
    trackBuilder->setQueue(queue_->underlyingQueue());
    queueTrackOperation(make(VelkoraConnectParams(*audience, cart), std::move(connectBuilder), std::move(trackBuilder)),
                        forEvent);
    return std::nullopt;
}

// The finish and cancel observers share one CallReport and both go through reportOnce with it.
// They hold the manager weakly, so a manager destroyed before the operation ends reports nothing.
void VelkoraManager::queueTrackOperation(const std::shared_ptr<platform::Operation>& operation,
                                         VelkoraEventType forEvent) {
    auto once = std::make_shared<CallReport>(Channel::track);
    std::weak_ptr<VelkoraManager> weak = weak_from_this();
    operation->addDidFinishObserver(
        [weak, forEvent, once](const std::shared_ptr<platform::Operation>& finished,
                               const std::optional<platform::Error>& error) {
            auto self = weak.lock();
            // Only operations that expose a VelkoraTrackResponse output are read. For any other
            // operation type the finish observer stays silent.
            const auto* sent = dynamic_cast<const platform::OutputOperation<VelkoraTrackResponse>*>(finished.get());
            if (self && sent != nullptr) {
                self->reportOnce(once, [&] { self->handleTrackResponse(sent->output(), error, forEvent); });
            }
        });
    operation->addDidCancelObserver(
        [weak, once](const std::shared_ptr<platform::Operation>&, const std::optional<platform::Error>&) {
            if (auto self = weak.lock()) {
                self->reportOnce(once, [&] {
                    self->reportTrack(nullptr, toError(VelkoraErrors::operationCanceled()).bridged());
                });
            }
        });
    queue_->addOperation(operation);
}

// A ready failure reports its error. A ready success reports a copy of the response, except for
// orderLinePixel and tierReach, which fall through to the error check. With no ready output, only
// a framework error is reported. For example, a successful tier-reached exchange with no error
// reports nothing.
void VelkoraManager::handleTrackResponse(const platform::PendingResult<VelkoraTrackResponse>& output,
                                         const std::optional<platform::Error>& error,
                                         VelkoraEventType forEvent) const {
    if (output.isReady()) {
        const auto& result = *output.value();
        if (result.isFailure()) {
            reportTrack(nullptr, result.error()->bridged());
            return;
        }
        // Order lines and tier-reached records succeed silently.
        if (forEvent != VelkoraEventType::orderLinePixel && forEvent != VelkoraEventType::tierReach) {
            // Copies the result's value into a new const shared pointer, so the report owns its
            // own response.
            reportTrack(std::make_shared<const VelkoraTrackResponse>(*result.value()), std::nullopt);
            return;
        }
    }
    if (error) {
        // As for incentives: the exchange's own failure, not the wrapper of whichever of its
        // steps finished last.
        reportTrack(nullptr, exchangeFailure(*error).bridged());
    }
}

// App-start statistics are sent under the appStarted event type.
void VelkoraManager::trackAppStarted(VelkoraPageType pageView, const RecordSources& sources) {
    queueDeviceStatistics(VelkoraEventType::appStarted, pageView, sources);
}

// Page-change statistics are sent under the viewStarted event type.
void VelkoraManager::trackPageChange(VelkoraPageType pageView, const RecordSources& sources) {
    queueDeviceStatistics(VelkoraEventType::viewStarted, pageView, sources);
}

// Builds the statistics record from the configuration and sessionId_. When make yields nothing,
// the upload is dropped without any report. No observers are attached, so neither finishing nor
// cancelling reports anything.
void VelkoraManager::queueDeviceStatistics(VelkoraEventType eventType, VelkoraPageType pageView,
                                           const RecordSources& sources) {
    auto record = VelkoraTrackDeviceStatistics::make(
        eventType, pageView, DeviceStatisticsSources::current(sources.configuration, sessionId_));
    if (!record) {
        return;
    }
    // No reply queue: the upload's outcome is never read.
    auto operation = std::make_shared<VelkoraCollectDeviceStatisticsOperation>(
        *record, VelkoraCollectDeviceStatisticsTaskBuilder(hostEnvironment()), sessionManager_);
    queue_->addOperation(operation);
}

}  // namespace velkora
