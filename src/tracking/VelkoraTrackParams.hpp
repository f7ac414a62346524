#pragma once

#include "engagement/VelkoraConnetResponseUpdateableProtocol.hpp"
#include "model/DeviceType.hpp"
#include "model/VelkoraEventType.hpp"
#include "model/VelkoraPageTypeString.hpp"
#include "platform/device/Bundle.hpp"
#include "platform/device/UIDevice.hpp"

#include <nlohmann/json_fwd.hpp>

#include <velkora/VelkoraCart.hpp>
#include <velkora/VelkoraConfigurations.hpp>
#include <velkora/VelkoraIncentiveResponse.hpp>
#include <velkora/VelkoraPageType.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velkora {

/// A money amount as whole hundredths, rounded to the nearest hundredth with halves away from
/// zero. The amount is taken at its shortest decimal spelling, so 19.99 gives 1999, 1.005
/// gives 101 and -0.005 gives -1, as a shopper would read them. None for NaN, an infinity or
/// a result outside the signed 64-bit range: such an amount cannot be sent.
std::optional<std::int64_t> hundredthsOf(double amount) noexcept;

/// What a tracking record takes from the cart's items. A call that makes several records of one
/// cart (a purchase: one per line, and the order) works it out once and shares it, so that its
/// cost grows with the cart and not with the square of it.
struct VelkoraCartSums {
    std::int64_t itemsQuantity = 0;  ///< the items' quantities added up
    double listTotal = 0;            ///< the sum over the items of quantity times list price

    static VelkoraCartSums of(const VelkoraCart& cart) noexcept;
};

/// The tracking record of one shopper event: the body of one track request. Built on the
/// caller's thread from the cart, the last incentive reply, the configuration and the device,
/// completed by the setters, then handed to one track operation, which may update it from its
/// connect reply before encoding it. Not locked: one thread at a time.
class VelkoraTrackParams final : public VelkoraConnetResponseUpdateableProtocol {
public:
    /// Fills the record as it stands now: later changes of the configuration or the cart do
    /// not reach it. `incentiveResponse` is the manager's last incentive reply (null when
    /// there is none); `configuration` is the manager's current one.
    VelkoraTrackParams(VelkoraEventType with, VelkoraPageTypeString pageType, const VelkoraCart& cart,
                       const std::shared_ptr<const VelkoraIncentiveResponse>& incentiveResponse,
                       const std::optional<VelkoraConfigurations>& configuration,
                       const platform::UIDevice& device = platform::UIDevice::current(),
                       const platform::Bundle& mainBundle = platform::Bundle::main());
    /// The same with the cart's sums worked out already; `sums` must be those of `cart`.
    VelkoraTrackParams(VelkoraEventType with, VelkoraPageTypeString pageType, const VelkoraCart& cart,
                       const VelkoraCartSums& sums,
                       const std::shared_ptr<const VelkoraIncentiveResponse>& incentiveResponse,
                       const std::optional<VelkoraConfigurations>& configuration,
                       const platform::UIDevice& device = platform::UIDevice::current(),
                       const platform::Bundle& mainBundle = platform::Bundle::main());

    /// The same for an integer page kind; null when the kind has no wire text (3, negative,
    /// above 13), since such a record has nothing to send as its page type. `sums`, when
    /// given, are those of `cart`.
    static std::shared_ptr<VelkoraTrackParams> make(
        VelkoraEventType with, VelkoraPageType pageType, const VelkoraCart& cart,
        const std::shared_ptr<const VelkoraIncentiveResponse>& incentiveResponse,
        const std::optional<VelkoraConfigurations>& configuration, const VelkoraCartSums* sums = nullptr);

    VelkoraPageTypeString pageType() const noexcept { return pageType_; }
    VelkoraEventType eventType() const noexcept { return eventType_; }

    // Setters for the event's own values.
    void setTrackingId(std::optional<std::string> with);
    /// This and the two other money setters store hundredthsOf(with); an amount without
    /// hundredths leaves the member refused and the record unsendable until a usable amount
    /// replaces it.
    void setCartDiscountValue(double with);
    void setReferrer(std::optional<std::string> with);
    void setPageReferrer(std::optional<std::string> with);
    void setOrganicDiscount(bool with);
    void setAddedOtherIncentiveType(bool with);
    /// The coupons joined with ", "; none leaves the member as it is.
    void setAppliedCoupon(const std::optional<std::vector<std::string>>& with);
    void setHasDisplayedVelkoraIncentive(bool with);
    void setCouponCode(std::optional<std::string> with);
    void setOriginalPrice(double with);
    void setPurchaseAmount(double with);
    void setQuantity(std::optional<std::int64_t> with);
    void setSku(std::string with);
    /// The categories joined with ", "; none leaves the member as it is.
    void setCategory(const std::optional<std::vector<std::string>>& with);
    /// 1 when the applied-coupon text contains the coupon code, else 0; nothing changes while
    /// either is absent.
    void setBrivantelPixel();

    /// Takes the operation name and id, the variant name as sample group, and whether the
    /// reply names an operation; a missing operation or variant gives empty texts.
    void update(const VelkoraConnectResponse& from) override;

    /// False while a member holds an amount that could not be turned into whole hundredths
    /// (not finite, or outside 64 bits); such a record must not be sent.
    bool isSendable() const noexcept { return refused_ == 0; }
    /// The wire keys of the members that make the record unsendable.
    std::vector<std::string> refusedKeys() const;

    /// The record as one JSON object under its wire keys; absent members are left out, never
    /// null. None when the record is not sendable or a text is not valid UTF-8.
    std::optional<nlohmann::json> encode() const;
    /// The compact text of encode(), as it is sent, written straight from the record.
    std::optional<std::string> encodeText() const;

    /// Joins texts in order with ", " before each one once the text so far is not empty.
    static std::string joined(const std::vector<std::string>& texts);

private:
    // Members whose value can be refused, as bits of refused_.
    enum Refusable : unsigned {
        kCartTotalAfterDiscount = 1U << 0,
        kCartDiscountValue = 1U << 1,
        kCartTotalBeforeDiscount = 1U << 3,
        kOriginalPrice = 1U << 4,
        kPurchaseAmount = 1U << 5,
        kCartTotalDiscountValue = 1U << 6,
    };
    void setAmount(std::optional<std::int64_t>& member, Refusable bit, double amount);

    VelkoraPageTypeString pageType_;
    VelkoraEventType eventType_;
    std::optional<std::int64_t> cartTotalAfterDiscount_;
    std::optional<std::string> trackingId_;
    std::optional<std::int64_t> cartDiscountValue_;
    std::optional<std::string> referrer_;
    std::optional<std::string> pageReferrer_;
    std::optional<std::string> organicDiscount_;
    std::optional<std::int64_t> addedOtherIncentiveType_;
    std::optional<std::string> appliedCoupon_;
    std::optional<std::string> hasDisplayedVelkoraIncentive_;
    std::optional<std::string> couponCode_;
    std::string retailerVisitor_;
    std::int64_t affiliateId_ = 0;
    std::optional<std::string> eligible_;
    std::optional<std::string> sampleGroup_;
    std::optional<std::string> operationName_;
    std::optional<std::string> operationId_;
    std::int64_t currentTierValue_ = 0;
    std::optional<std::int64_t> currentTierIndex_;
    std::int64_t nextTierValue_ = 0;
    std::int64_t nextTierThreshold_ = 0;
    std::optional<std::string> cartId_;
    std::optional<std::int64_t> itemsQuantity_;
    std::optional<std::int64_t> cartTotalBeforeDiscount_;
    std::optional<std::int64_t> originalPrice_;
    std::optional<std::int64_t> purchaseAmount_;
    std::optional<std::int64_t> quantity_;
    std::optional<std::string> sku_;
    std::optional<std::string> category_;
    DeviceType deviceType_;
    std::string agent_;
    std::optional<std::int64_t> cartTotalDiscountValue_;
    std::optional<std::int64_t> brivantelPixel_;
    std::string version_;

    unsigned refused_ = 0;
};

}  // namespace velkora
