#pragma once

#include <velkora/VelkoraExport.h>
#include <velkora/NSError.hpp>
#include <velkora/VelkoraCart.hpp>
#include <velkora/VelkoraConfigurations.hpp>
#include <velkora/VelkoraDelegate.hpp>
#include <velkora/VelkoraPageType.hpp>
#include <velkora/VelkoraProduct.hpp>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace velkora {

/// The library's front door. Every operation returns at once and never throws; results
/// reach the delegate. Fill VelkoraSettings before the first call.
///
/// Processes that fork: the library runs in the process where it was first used. A child made
/// by fork() after that has none of the library's threads, so the library does nothing there:
/// each track call and getIncentive reports the error VelkoraForkedChildErrorDomain /
/// VelkoraForkedChildErrorCode to the delegate at once, on the calling thread, and sends
/// nothing; setDelegate, and the delegate given to configure, choose where those errors go;
/// configurations and setters are ignored. The parent goes on as before, its queued work and
/// reports stay its own. A child that needs the library starts a new program (exec).
class VELKORA_EXPORT VelkoraSDK {
public:
    VelkoraSDK() = delete;

    /// Sets the delegate (held weakly: keep your own reference). Null clears it.
    static void setDelegate(std::shared_ptr<VelkoraDelegate> with);
    /// Sets the client id (or the temporary one) of the current configuration.
    static void setClientId(std::string clientId, bool isTempClientId);
    static void setAttributes(std::map<std::string, std::string> attributesDictionary);
    static void setTrafficSources(std::vector<std::string> trafficSources);

    /// Configures the library and clears the delegate.
    static void configure(VelkoraConfigurations with);
    /// Configures the library and sets the delegate (held weakly; null clears it).
    static void configure(VelkoraConfigurations with, std::shared_ptr<VelkoraDelegate> and_);

    static void trackPageView(VelkoraPageType pageView, VelkoraCart cart, std::optional<std::string> referrer,
                              std::optional<std::string> pageReferrer, std::optional<std::string> couponCode,
                              bool hasDisplayedVelkoraIncentive);
    static void trackMinimizeView(VelkoraPageType pageView, VelkoraCart cart, std::optional<std::string> couponCode);
    static void trackMaximizeView(VelkoraPageType pageView, VelkoraCart cart, std::optional<std::string> couponCode);
    static void trackCopyCoupon(VelkoraPageType pageView, VelkoraCart cart, std::optional<std::string> couponCode);
    static void trackInsertCouponToCart(VelkoraPageType pageView, VelkoraCart cart,
                                        std::optional<std::string> couponCode);
    static void trackItemAddedToCart(VelkoraPageType pageView, VelkoraCart cart, VelkoraProduct product);
    static void trackItemRemovedFromCart(VelkoraPageType pageView, VelkoraCart cart, VelkoraProduct product);
    static void trackCompletedPurchase(VelkoraPageType pageView, VelkoraCart cart, std::optional<std::string> trackingId,
                                       std::optional<std::string> couponCode,
                                       std::optional<std::vector<std::string>> appliedCoupons,
                                       double cartDiscountValueOfVelkora, bool hasAddedOtherIncentiveTypes);
    static void trackClearCart(VelkoraPageType pageView, VelkoraCart cart, std::optional<std::string> couponCode);

    /// Asks for the incentive that applies to the cart; the result reaches getIncentiveResult.
    static void getIncentive(VelkoraCart with, VelkoraPageType pageType);
};

}  // namespace velkora
