#pragma once

#include "manager/VelkoraManagerProtocol.hpp"

#include "platform/Random.hpp"

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace velkora {

/// The parts a manager works with. The shared manager uses the process-wide ones; tests
/// build managers of their own with fresh parts.
struct VelkoraManagerDependencies {
    /// Draws an integer uniformly from [low, high].
    platform::RandomIntegerSource randomInRange;
    /// Makes the text of a new random UUID.
    std::function<std::string()> makeUUID;
    /// Value of VELKORA_SHOULD_ALLOW_OPERATION_LOGS, absent when unset.
    std::optional<std::string> loggingVariable;

    static VelkoraManagerDependencies standard();
};

/// True when the logging variable switches the operations' diagnostic logs on.
bool operationLogsAllowed(const std::optional<std::string>& variable);

/// Owns the library's state and runs every flow behind the facade.
class VelkoraManager final : public VelkoraManagerProtocol, public std::enable_shared_from_this<VelkoraManager> {
public:
    /// The shared manager: created on first use, never destroyed.
    static VelkoraManager& manager();

    /// Managers are shared objects: operation observers hold them weakly.
    static std::shared_ptr<VelkoraManager> make(VelkoraManagerDependencies dependencies);

    void setDelegate(std::shared_ptr<VelkoraDelegate> with) override;
    void setClientId(std::string clientId, bool isTempClientId) override;
    void setAttributes(std::map<std::string, std::string> attributesDictionary) override;
    void setTrafficSources(std::vector<std::string> trafficSources) override;
    void configure(VelkoraConfigurations with, std::shared_ptr<VelkoraDelegate> and_) override;
    void trackPageView(VelkoraPageType pageView, VelkoraCart cart, std::optional<std::string> referrer,
                       std::optional<std::string> pageReferrer, std::optional<std::string> couponCode,
                       bool hasDisplayedVelkoraIncentive, const std::string& function) override;
    void trackMinimizeView(VelkoraPageType pageView, VelkoraCart cart, std::optional<std::string> couponCode,
                           const std::string& function) override;
    void trackMaximizeView(VelkoraPageType pageView, VelkoraCart cart, std::optional<std::string> couponCode,
                           const std::string& function) override;
    void trackCopyCoupon(VelkoraPageType pageView, VelkoraCart cart, std::optional<std::string> couponCode,
                         const std::string& function) override;
    void trackInsertCouponToCart(VelkoraPageType pageView, VelkoraCart cart, std::optional<std::string> couponCode,
                                 const std::string& function) override;
    void trackItemAddedToCart(VelkoraPageType pageView, VelkoraCart cart, VelkoraProduct product,
                              const std::string& function) override;
    void trackItemRemovedFromCart(VelkoraPageType pageView, VelkoraCart cart, VelkoraProduct product,
                                  const std::string& function) override;
    void trackCompletedPurchase(VelkoraPageType pageView, VelkoraCart cart, std::optional<std::string> trackingId,
                                std::optional<std::string> couponCode,
                                std::optional<std::vector<std::string>> appliedCoupons,
                                double cartDiscountValueOfVelkora, bool hasAddedOtherIncentiveTypes,
                                const std::string& function) override;
    void trackClearCart(VelkoraPageType pageView, VelkoraCart cart, std::optional<std::string> couponCode,
                        const std::string& function) override;
    void getIncentive(VelkoraCart with, VelkoraPageType pageType, const std::string& function) override;

    const std::string& sessionId() const noexcept { return sessionId_; }
    /// The configuration in force, if any (a handle: setters change it in place).
    std::optional<VelkoraConfigurations> configuration() const;
    bool isConfigured() const;

    explicit VelkoraManager(VelkoraManagerDependencies dependencies);

private:
    enum class Channel { track, incentive };

    /// The app's delegate, if it is still alive.
    std::shared_ptr<VelkoraDelegate> loadDelegate() const;
    /// Calls the delegate's callback of `channel` with `error`; never under the lock.
    void report(Channel channel, const NSError& error) const;
    /// Refuses a page kind without a case; true when the call may go on.
    bool acceptPageKind(VelkoraPageType pageType, Channel channel) const;
    /// Reports the not-configured error when unconfigured; true when the call may go on.
    bool acceptConfigured(Channel channel, const std::string& function) const;
    /// The common start of every single-record track call.
    bool admitTrackCall(VelkoraPageType pageView, const std::string& function);

    VelkoraManagerDependencies dependencies_;
    const std::string sessionId_;

    mutable std::mutex mutex_;  // guards everything below
    std::weak_ptr<VelkoraDelegate> delegate_;
    std::optional<VelkoraConfigurations> configuration_;
    bool isFirstTimeTrackingPageView_ = true;
};

}  // namespace velkora
