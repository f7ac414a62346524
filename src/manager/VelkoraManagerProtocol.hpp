/*
 * Declares the abstract interface that the facade forwards to. It has one pure virtual for each
 * public entry point: the delegate, client id, attribute, traffic-source and configuration
 * setters, one track call per shopper event, and the incentive request. Every track call and
 * getIncentive take a final function parameter holding the caller's signature text. The
 * function_text namespace supplies those texts as compile-time constants for callers to pass.
 * Carts, products and configurations arrive by value, so an implementation may move from them.
 */
#pragma once

#include <velkora/VelkoraSDK.hpp>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace velkora {

/// What the facade forwards to. The track and incentive requirements take the facade's own
/// signature text last, used only to name the call in the not-configured error.
class VelkoraManagerProtocol {
public:
    // Virtual so that an implementation can be destroyed through a pointer to this interface.
    virtual ~VelkoraManagerProtocol() = default;

    virtual void setDelegate(std::shared_ptr<VelkoraDelegate> with) = 0;
    virtual void setClientId(std::string clientId, bool isTempClientId) = 0;
    virtual void setAttributes(std::map<std::string, std::string> attributesDictionary) = 0;
    virtual void setTrafficSources(std::vector<std::string> trafficSources) = 0;
    // Takes the configuration and a delegate in one call. The second parameter's name is and_.
    virtual void configure(VelkoraConfigurations with, std::shared_ptr<VelkoraDelegate> and_) = 0;
    // The bool tells whether the caller has displayed this library's incentive on the page. The
    // referrer, page referrer and coupon code may each be absent independently.
    virtual void trackPageView(VelkoraPageType pageView, VelkoraCart cart, std::optional<std::string> referrer,
                               std::optional<std::string> pageReferrer, std::optional<std::string> couponCode,
                               bool hasDisplayedVelkoraIncentive, const std::string& function) = 0;
    virtual void trackMinimizeView(VelkoraPageType pageView, VelkoraCart cart, std::optional<std::string> couponCode,
                                   const std::string& function) = 0;
    virtual void trackMaximizeView(VelkoraPageType pageView, VelkoraCart cart, std::optional<std::string> couponCode,
                                   const std::string& function) = 0;
    virtual void trackCopyCoupon(VelkoraPageType pageView, VelkoraCart cart, std::optional<std::string> couponCode,
                                 const std::string& function) = 0;
    virtual void trackInsertCouponToCart(VelkoraPageType pageView, VelkoraCart cart,
                                         std::optional<std::string> couponCode, const std::string& function) = 0;
    virtual void trackItemAddedToCart(VelkoraPageType pageView, VelkoraCart cart, VelkoraProduct product,
                                      const std::string& function) = 0;
    virtual void trackItemRemovedFromCart(VelkoraPageType pageView, VelkoraCart cart, VelkoraProduct product,
                                          const std::string& function) = 0;
    // cartDiscountValueOfVelkora is a plain double with no optional wrapper, so callers must pass
    // a number even when no discount applies.
    virtual void trackCompletedPurchase(VelkoraPageType pageView, VelkoraCart cart,
                                        std::optional<std::string> trackingId, std::optional<std::string> couponCode,
                                        std::optional<std::vector<std::string>> appliedCoupons,
                                        double cartDiscountValueOfVelkora, bool hasAddedOtherIncentiveTypes,
                                        const std::string& function) = 0;
    virtual void trackClearCart(VelkoraPageType pageView, VelkoraCart cart, std::optional<std::string> couponCode,
                                const std::string& function) = 0;
    // Returns nothing. The incentive, or the error that replaces it, reaches the caller later
    // through the implementation's reporting rather than through this call.
    virtual void getIncentive(VelkoraCart with, VelkoraPageType pageType, const std::string& function) = 0;
};

/// The facade's signature texts, as the not-configured error names them.
namespace function_text {
// inline constexpr gives each of these pointers a single definition shared by every translation
// unit that includes the header, so no separate source file has to define them.
inline constexpr const char* trackPageView =
    "trackPageView(pageView:cart:referrer:pageReferrer:couponCode:hasDisplayedVelkoraIncentive:)";
inline constexpr const char* trackMinimizeView = "trackMinimizeView(pageView:cart:couponCode:)";
inline constexpr const char* trackMaximizeView = "trackMaximizeView(pageView:cart:couponCode:)";
inline constexpr const char* trackCopyCoupon = "trackCopyCoupon(pageView:cart:couponCode:)";
inline constexpr const char* trackInsertCouponToCart = "trackInsertCouponToCart(pageView:cart:couponCode:)";
inline constexpr const char* trackItemAddedToCart = "trackItemAddedToCart(pageView:cart:product:)";
inline constexpr const char* trackItemRemovedFromCart = "trackItemRemovedFromCart(pageView:cart:product:)";
inline constexpr const char* trackCompletedPurchase =
    "trackCompletedPurchase(pageView:cart:trackingId:couponCode:appliedCoupons:cartDiscountValueOfVelkora:"
    "hasAddedOtherIncentiveTypes:)";
inline constexpr const char* trackClearCart = "trackClearCart(pageView:cart:couponCode:)";
// The value to pass as getIncentive's function argument, so that a not-configured error names that
// call.
inline constexpr const char* getIncentive = "getIncentive(with:pageType:)";
}  // namespace function_text

}  // namespace velkora
