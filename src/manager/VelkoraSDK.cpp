/*
 * Public entry points of the library, each forwarding its arguments to the shared manager inside a
 * guard so that no exception leaves the call. The setters and both configure overloads use
 * guarded. Every track call and getIncentive use guardedReporting, naming the channel whose report
 * a failed call gets. Arguments arrive by value and are moved into the manager, and each reporting
 * call also hands over the function_text entry for its own name. The facade imposes no order of
 * calls itself; any such rule lies with the manager.
 */
#include <velkora/VelkoraSDK.hpp>

#include "manager/VelkoraManager.hpp"
#include "manager/GuardedReporting.hpp"

namespace velkora {

namespace {
// The facade holds no state: it forwards everything to the one shared manager. Looked up on
// every call, with no static guard of its own that a forked child could find held.
VelkoraManager& manager() { return VelkoraManager::manager(); }

// Nothing throws across the public interface; a track or incentive call that cannot be made
// still gets its one report.
using platform::guarded;

// Channel given to guardedReporting: every track method here uses track, and getIncentive alone
// uses incentive.
constexpr auto track = VelkoraManager::Channel::track;
constexpr auto incentive = VelkoraManager::Channel::incentive;
}  // namespace

// The lambda captures the by-value parameter by reference, so the move into the manager relies on
// guarded running it before this call returns.
void VelkoraSDK::setDelegate(std::shared_ptr<VelkoraDelegate> with) {
    guarded([&] {
        manager().setDelegate(std::move(with));
    });
}

void VelkoraSDK::setClientId(std::string clientId, bool isTempClientId) {
    guarded([&] {
        manager().setClientId(std::move(clientId), isTempClientId);
    });
}

void VelkoraSDK::setAttributes(std::map<std::string, std::string> attributesDictionary) {
    guarded([&] {
        manager().setAttributes(std::move(attributesDictionary));
    });
}

void VelkoraSDK::setTrafficSources(std::vector<std::string> trafficSources) {
    guarded([&] {
        manager().setTrafficSources(std::move(trafficSources));
    });
}

// Without a delegate, the manager is configured with nullptr in its place, the same call the
// two-argument overload makes.
void VelkoraSDK::configure(VelkoraConfigurations with) {
    guarded([&] {
        manager().configure(std::move(with), nullptr);
    });
}

// The trailing underscore is needed because and is an alternative token for && in C++ and cannot
// name a parameter.
void VelkoraSDK::configure(VelkoraConfigurations with, std::shared_ptr<VelkoraDelegate> and_) {
    guarded([&] {
        manager().configure(std::move(with), std::move(and_));
    });
}

// The page type and the flag are passed as they are, while the cart and the three optional texts
// are moved, so an absent referrer or coupon reaches the manager as an empty optional.
void VelkoraSDK::trackPageView(VelkoraPageType pageView, VelkoraCart cart, std::optional<std::string> referrer,
                               std::optional<std::string> pageReferrer, std::optional<std::string> couponCode,
                               bool hasDisplayedVelkoraIncentive) {
    guardedReporting(track, [&] {
        manager().trackPageView(pageView, std::move(cart), std::move(referrer), std::move(pageReferrer),
                                std::move(couponCode), hasDisplayedVelkoraIncentive, function_text::trackPageView);
    });
}

void VelkoraSDK::trackMinimizeView(VelkoraPageType pageView, VelkoraCart cart, std::optional<std::string> couponCode) {
    guardedReporting(track, [&] {
        manager().trackMinimizeView(pageView, std::move(cart), std::move(couponCode), function_text::trackMinimizeView);
    });
}

void VelkoraSDK::trackMaximizeView(VelkoraPageType pageView, VelkoraCart cart, std::optional<std::string> couponCode) {
    guardedReporting(track, [&] {
        manager().trackMaximizeView(pageView, std::move(cart), std::move(couponCode), function_text::trackMaximizeView);
    });
}

void VelkoraSDK::trackCopyCoupon(VelkoraPageType pageView, VelkoraCart cart, std::optional<std::string> couponCode) {
    guardedReporting(track, [&] {
        manager().trackCopyCoupon(pageView, std::move(cart), std::move(couponCode), function_text::trackCopyCoupon);
    });
}

void VelkoraSDK::trackInsertCouponToCart(VelkoraPageType pageView, VelkoraCart cart,
                                         std::optional<std::string> couponCode) {
    guardedReporting(track, [&] {
        manager().trackInsertCouponToCart(pageView, std::move(cart), std::move(couponCode),
                                          function_text::trackInsertCouponToCart);
    });
}

void VelkoraSDK::trackItemAddedToCart(VelkoraPageType pageView, VelkoraCart cart, VelkoraProduct product) {
    guardedReporting(track, [&] {
        manager().trackItemAddedToCart(pageView, std::move(cart), std::move(product), function_text::trackItemAddedToCart);
    });
}

void VelkoraSDK::trackItemRemovedFromCart(VelkoraPageType pageView, VelkoraCart cart, VelkoraProduct product) {
    guardedReporting(track, [&] {
        manager().trackItemRemovedFromCart(pageView, std::move(cart), std::move(product),
                                           function_text::trackItemRemovedFromCart);
    });
}

// The discount value and the flag for other incentives go through unchanged, and the tracking id,
// coupon and applied coupons stay optional all the way to the manager.
void VelkoraSDK::trackCompletedPurchase(VelkoraPageType pageView, VelkoraCart cart,
                                        std::optional<std::string> trackingId, std::optional<std::string> couponCode,
                                        std::optional<std::vector<std::string>> appliedCoupons,
                                        double cartDiscountValueOfVelkora, bool hasAddedOtherIncentiveTypes) {
    guardedReporting(track, [&] {
        manager().trackCompletedPurchase(pageView, std::move(cart), std::move(trackingId), std::move(couponCode),
                                         std::move(appliedCoupons), cartDiscountValueOfVelkora,
                                         hasAddedOtherIncentiveTypes, function_text::trackCompletedPurchase);
    });
}

void VelkoraSDK::trackClearCart(VelkoraPageType pageView, VelkoraCart cart, std::optional<std::string> couponCode) {
    guardedReporting(track, [&] {
        manager().trackClearCart(pageView, std::move(cart), std::move(couponCode), function_text::trackClearCart);
    });
}

// This is the only call reported on the incentive channel; the cart is moved and the page type
// copied, in the same order the manager takes them.
void VelkoraSDK::getIncentive(VelkoraCart with, VelkoraPageType pageType) {
    guardedReporting(incentive, [&] {
        manager().getIncentive(std::move(with), pageType, function_text::getIncentive);
    });
}

}  // namespace velkora
