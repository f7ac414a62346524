/*
 * Holds one tracking record and writes it as JSON for the track exchange. The constructor fixes
 * the cart totals, tier figures, visitor, device type and agent from the cart, the incentive reply
 * and a configuration snapshot. The setters then fill the order and page details, and update
 * copies the connect reply's operation and variant just before sending. Money arrives as double
 * and is kept as whole hundredths by hundredthsOf. An amount that cannot be held sets its bit in
 * refused_, which refusedKeys names by wire key. encodeText writes only the members that are
 * present, with keys in sorted order.
 */
#include "tracking/VelkoraTrackParams.hpp"

#include "engagement/VelkoraConnectResponse.hpp"
#include "model/VelkoraAudience.hpp"
#include "model/VelkoraConfigurationsAccess.hpp"
#include "model/JSONTextWriter.hpp"
#include "model/VelkoraConstants.hpp"
#include "model/VelkoraJSON.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <limits>

namespace velkora {

// Rounds half away from zero to whole hundredths. Example: 1.005 gives "1.005e+00", so digits
// "1005", n 4, exponent 0 and shift -1. The kept digits "100" are followed by a dropped '5', so
// the result is 101, and -1.005 gives -101. None for NaN, infinity or a magnitude beyond int64.
std::optional<std::int64_t> hundredthsOf(double amount) noexcept {
    if (!std::isfinite(amount)) return std::nullopt;
    // Both +0.0 and -0.0 end here as 0.
    if (amount == 0) return 0;

    // Work on the shortest decimal that reads back as the amount ("1.005e+00"), so that the
    // rounding sees the digits the app wrote rather than their binary neighbour.
    char buffer[64];
    const auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, amount, std::chars_format::scientific);
    if (ec != std::errc()) return std::nullopt;
    std::string_view text(buffer, static_cast<std::size_t>(end - buffer));
    // The sign is taken off so that only the magnitude is built; it is applied again at the end.
    const bool negative = text.front() == '-';
    if (negative) text.remove_prefix(1);
    const auto e = text.find('e');
    if (e == std::string_view::npos) return std::nullopt;
    std::string_view exponentText = text.substr(e + 1);
    if (!exponentText.empty() && exponentText.front() == '+') exponentText.remove_prefix(1);
    int exponent = 0;
    {
        const auto [ptr, error] =
            std::from_chars(exponentText.data(), exponentText.data() + exponentText.size(), exponent);
        if (error != std::errc() || ptr != exponentText.data() + exponentText.size()) return std::nullopt;
    }
    std::string digits;
    for (const char c : text.substr(0, e)) {
        if (c != '.') digits += c;
    }

    // amount = digits x 10^(exponent - (n - 1)); hundredths move the point two places.
    const int n = static_cast<int>(digits.size());
    // Example: 12.34 is "1.234e+01", with n 4 and exponent 1, so shift is 0 and the digits read
    // 1234 as they stand.
    const int shift = exponent - (n - 1) + 2;
    unsigned __int128 magnitude = 0;
    if (shift >= 0) {
        if (shift > 19) return std::nullopt;  // the leading digit is not zero: far beyond 2^63
        for (const char c : digits) magnitude = magnitude * 10 + static_cast<unsigned>(c - '0');
        for (int i = 0; i < shift; ++i) magnitude *= 10;
    } else {
        const int drop = -shift;
        // When more digits are dropped than exist, the amount is below half a hundredth and stays
        // 0. Example: 0.0004 is "4e-04", with shift -2, drop 2 and n 1.
        if (drop <= n) {
            for (int i = 0; i < n - drop; ++i) magnitude = magnitude * 10 + static_cast<unsigned>(digits[i] - '0');
            // Any first dropped digit of 5 or more is at least a half: round the magnitude up.
            if (digits[static_cast<std::size_t>(n - drop)] >= '5') magnitude += 1;
        }
    }
    constexpr auto highest = static_cast<unsigned __int128>(std::numeric_limits<std::int64_t>::max());
    // A negative amount may reach one past the largest positive value, since int64 holds -2^63.
    if (magnitude > highest + (negative ? 1 : 0)) return std::nullopt;
    if (!negative) return static_cast<std::int64_t>(magnitude);
    // Handled apart because negating 2^63 as int64 would overflow.
    if (magnitude == highest + 1) return std::numeric_limits<std::int64_t>::min();
    return -static_cast<std::int64_t>(magnitude);
}

namespace {

const char* const kTrue = "True";
const char* const kFalse = "False";

// The result has six ';'-separated fields. Missing bundle values leave a field empty but keep
// every separator, so field positions never shift.
std::string agentText(const platform::UIDevice& device, const platform::Bundle& mainBundle) {
    // The fixed "iOS" and "APPLE" texts belong to the wire format the reporting service reads.
    std::string agent = "iOS;";
    agent += device.systemVersion();
    agent += ";APPLE;";
    agent += device.deviceIdentifier();
    agent += ';';
    agent += mainBundle.bundleIdentifier().value_or(kEmptyString);
    agent += ';';
    agent += mainBundle.infoDictionaryValue("CFBundleShortVersionString").value_or(kEmptyString);
    return agent;
}

}  // namespace

// Adds up in double with no rounding per item. Example: three items at 0.1 give
// 0.30000000000000004, and hundredthsOf later rounds that to 30.
VelkoraCartSums VelkoraCartSums::of(const VelkoraCart& cart) noexcept {
    VelkoraCartSums sums;
    for (const auto& item : cart.items()) {
        sums.itemsQuantity += item.quantity();
        sums.listTotal += static_cast<double>(item.quantity()) * item.listPrice();
    }
    return sums;
}

VelkoraTrackParams::VelkoraTrackParams(VelkoraEventType with, VelkoraPageTypeString pageType, const VelkoraCart& cart,
                                       const std::shared_ptr<const VelkoraIncentiveResponse>& incentiveResponse,
                                       const std::optional<VelkoraConfigurations>& configuration,
                                       const platform::UIDevice& device, const platform::Bundle& mainBundle)
    : VelkoraTrackParams(with, pageType, cart, VelkoraCartSums::of(cart), incentiveResponse, configuration, device,
                         mainBundle) {}

// Members the setters may fill later start as empty texts or zeros, so a record left untouched
// still writes them.
VelkoraTrackParams::VelkoraTrackParams(VelkoraEventType with, VelkoraPageTypeString pageType, const VelkoraCart& cart,
                                       const VelkoraCartSums& sums,
                                       const std::shared_ptr<const VelkoraIncentiveResponse>& incentiveResponse,
                                       const std::optional<VelkoraConfigurations>& configuration,
                                       const platform::UIDevice& device, const platform::Bundle& mainBundle)
    : pageType_(pageType),
      eventType_(with),
      trackingId_(kEmptyString),
      cartDiscountValue_(0),
      referrer_(kEmptyString),
      pageReferrer_(kEmptyString),
      organicDiscount_(kEmptyString),
      addedOtherIncentiveType_(0),
      appliedCoupon_(kEmptyString),
      originalPrice_(0),
      purchaseAmount_(0),
      quantity_(0),
      sku_(kEmptyString),
      category_(kEmptyString),
      deviceType_(DeviceType::mobileApp),
      brivantelPixel_(0),
      version_(VelkoraVersionText()) {
    cartId_ = cart.cartId();
    // A cart total that cannot be held leaves the member empty and its refused bit set.
    setAmount(cartTotalAfterDiscount_, kCartTotalAfterDiscount, cart.total());

    // A configuration replaces the device's idiom as the source of the device type.
    if (configuration) {
        // One snapshot: the fields come from one moment even while setters run elsewhere.
        auto snapshot = VelkoraConfigurationsAccess::snapshot(*configuration);
        retailerVisitor_ = snapshot.clientId.value_or(kEmptyString);
        deviceType_ = snapshot.deviceType;
        affiliateId_ = customerIdFromAccountId(snapshot.accountId);
    } else {
        retailerVisitor_ = kEmptyString;
        deviceType_ = DeviceType::forIdiom(device.userInterfaceIdiom());
        affiliateId_ = customerIdFromAccountId(kEmptyString);
    }

    const VelkoraTier* current = nullptr;
    const VelkoraTier* next = nullptr;
    if (incentiveResponse) {
        if (incentiveResponse->currentTier()) current = &*incentiveResponse->currentTier();
        if (incentiveResponse->nextTier()) next = &*incentiveResponse->nextTier();
    }
    // With no next tier, the next-tier value and threshold repeat the current tier's. With neither
    // tier, all three are 0.
    currentTierValue_ = current ? current->discountResult().value() : 0;
    nextTierValue_ = next ? next->discountResult().value() : current ? current->discountResult().value() : 0;
    nextTierThreshold_ = next ? next->threshold() : current ? current->threshold() : 0;
    // Counted from 1. The largest index stays the largest: one odd reply must not make every
    // later record unsendable.
    if (!current) {
        currentTierIndex_ = 0;
    } else if (std::int64_t index = 0; !__builtin_add_overflow(current->index(), 1, &index)) {
        currentTierIndex_ = index;
    } else {
        currentTierIndex_ = std::numeric_limits<std::int64_t>::max();
    }

    agent_ = agentText(device, mainBundle);

    itemsQuantity_ = sums.itemsQuantity;
    // Rounded once for the whole cart, so per-item rounding never adds up to a drift.
    setAmount(cartTotalBeforeDiscount_, kCartTotalBeforeDiscount, sums.listTotal);

    // Example: 1234 before and 1000 after give 234. A refused total on either side, or an
    // overflowing difference, leaves the member empty and marks its key refused.
    std::int64_t difference = 0;
    if (cartTotalBeforeDiscount_ && cartTotalAfterDiscount_ &&
        !__builtin_sub_overflow(*cartTotalBeforeDiscount_, *cartTotalAfterDiscount_, &difference)) {
        cartTotalDiscountValue_ = difference;
    } else {
        refused_ |= kCartTotalDiscountValue;
    }
}

// Returns null for a page kind without wire text. Passing sums spares a second walk over the cart.
std::shared_ptr<VelkoraTrackParams> VelkoraTrackParams::make(
    VelkoraEventType with, VelkoraPageType pageType, const VelkoraCart& cart,
    const std::shared_ptr<const VelkoraIncentiveResponse>& incentiveResponse,
    const std::optional<VelkoraConfigurations>& configuration, const VelkoraCartSums* sums) {
    auto text = VelkoraPageTypeString::init(pageType);
    if (!text) return nullptr;
    return std::make_shared<VelkoraTrackParams>(with, *text, cart, sums ? *sums : VelkoraCartSums::of(cart),
                                                incentiveResponse, configuration);
}

// A later amount that fits clears the bit again, so only the latest value for the member counts.
void VelkoraTrackParams::setAmount(std::optional<std::int64_t>& member, Refusable bit, double amount) {
    member = hundredthsOf(amount);
    if (member) {
        refused_ &= ~static_cast<unsigned>(bit);
    } else {
        refused_ |= bit;
    }
}

// Texts are joined with ", ". An empty list gives an empty text.
std::string VelkoraTrackParams::joined(const std::vector<std::string>& texts) {
    std::string result;
    for (const auto& text : texts) {
        if (!result.empty()) result += ", ";
        result += text;
    }
    return result;
}

void VelkoraTrackParams::setTrackingId(std::optional<std::string> with) { trackingId_ = std::move(with); }

void VelkoraTrackParams::setCartDiscountValue(double with) {
    setAmount(cartDiscountValue_, kCartDiscountValue, with);
}

void VelkoraTrackParams::setReferrer(std::optional<std::string> with) { referrer_ = std::move(with); }

void VelkoraTrackParams::setPageReferrer(std::optional<std::string> with) { pageReferrer_ = std::move(with); }

void VelkoraTrackParams::setOrganicDiscount(bool with) { organicDiscount_ = with ? kTrue : kFalse; }

void VelkoraTrackParams::setAddedOtherIncentiveType(bool with) { addedOtherIncentiveType_ = with ? 1 : 0; }

// An absent list keeps the current value; an empty list writes an empty text.
void VelkoraTrackParams::setAppliedCoupon(const std::optional<std::vector<std::string>>& with) {
    if (with) appliedCoupon_ = joined(*with);
}

void VelkoraTrackParams::setHasDisplayedVelkoraIncentive(bool with) {
    hasDisplayedVelkoraIncentive_ = with ? kTrue : kFalse;
}

void VelkoraTrackParams::setCouponCode(std::optional<std::string> with) { couponCode_ = std::move(with); }

void VelkoraTrackParams::setOriginalPrice(double with) { setAmount(originalPrice_, kOriginalPrice, with); }

void VelkoraTrackParams::setPurchaseAmount(double with) { setAmount(purchaseAmount_, kPurchaseAmount, with); }

void VelkoraTrackParams::setQuantity(std::optional<std::int64_t> with) { quantity_ = with; }

void VelkoraTrackParams::setSku(std::string with) { sku_ = std::move(with); }

void VelkoraTrackParams::setCategory(const std::optional<std::vector<std::string>>& with) {
    if (with) category_ = joined(*with);
}

// Reads the coupon code and the applied coupons as they are now, so it has effect only after both
// are set. Example: code "SAVE" with applied "SAVE10, X" gives 1. While either is missing, the
// earlier value (0 at first) stays.
void VelkoraTrackParams::setBrivantelPixel() {
    if (!couponCode_ || !appliedCoupon_) return;
    // The code is looked for inside the applied coupons, so a code that is part of a longer
    // coupon counts; an empty code is never contained.
    const bool contained = !couponCode_->empty() && appliedCoupon_->find(*couponCode_) != std::string::npos;
    brivantelPixel_ = contained ? 1 : 0;
}

// An absent operation writes empty name and id texts and "False" for eligible.
void VelkoraTrackParams::update(const VelkoraConnectResponse& from) {
    // Only the operation and the variant's name count: a control-group variant is still sent
    // as the sample group.
    const auto& operation = from.operation();
    operationName_ = operation ? operation->name() : kEmptyString;
    operationId_ = operation ? operation->id() : kEmptyString;
    sampleGroup_ = from.variant() ? from.variant()->name() : kEmptyString;
    eligible_ = operation ? kTrue : kFalse;
}

std::vector<std::string> VelkoraTrackParams::refusedKeys() const {
    // The entries are in the wire format's order, not in bit order.
    static const std::pair<Refusable, const char*> keys[] = {
        {kCartTotalAfterDiscount, "cart_total_after_discount"},
        {kCartDiscountValue, "cart_discount_value"},
        {kCartTotalBeforeDiscount, "cart_total_before_discount"},
        {kOriginalPrice, "original_price"},
        {kPurchaseAmount, "purchase_amount"},
        {kCartTotalDiscountValue, "cart_total_discount_value"},
    };
    std::vector<std::string> result;
    for (const auto& [bit, key] : keys) {
        if (refused_ & bit) result.emplace_back(key);
    }
    return result;
}

// The sorted text is parsed back, so encode and encodeText fail together.
std::optional<nlohmann::json> VelkoraTrackParams::encode() const { return parsedJSON(encodeText()); }

std::optional<std::string> VelkoraTrackParams::encodeText() const {
    // A record that cannot be sent gives none before anything is gathered.
    if (!isSendable()) return std::nullopt;
    // Gathered in the order of the wire format's description, written in the order of names.
    struct Member {
        std::string_view name;
        std::optional<std::string_view> text;  // views of this record's texts and of constants
        std::optional<std::int64_t> number;
    };
    std::array<Member, 48> members;  // room for every member of the format
    std::size_t count = 0;
    // A present member is marked by a text or a number, and the writer below tells the two apart
    // that way.
    auto putText = [&](std::string_view name, std::string_view value) { members[count++] = {name, value, {}}; };
    auto putOptionalText = [&](std::string_view name, const std::optional<std::string>& value) {
        if (value) putText(name, *value);
    };
    // An empty amount, such as a refused one, is left out of the JSON rather than written as null.
    auto putNumber = [&](std::string_view name, const std::optional<std::int64_t>& value) {
        if (value) members[count++] = {name, std::nullopt, value};
    };

    putText("event_type", eventType_.rawValue());
    putText("page_type", pageType_.rawValue());
    putNumber("cart_total_after_discount", cartTotalAfterDiscount_);
    putOptionalText("tracking_id", trackingId_);
    putNumber("cart_discount_value", cartDiscountValue_);
    putOptionalText("referrer", referrer_);
    putOptionalText("page_referrer", pageReferrer_);
    putOptionalText("organic_discount", organicDiscount_);
    putNumber("added_other_incentive_type", addedOtherIncentiveType_);
    putOptionalText("applied_coupon", appliedCoupon_);
    putOptionalText("show", hasDisplayedVelkoraIncentive_);
    putOptionalText("coupon_code", couponCode_);
    putText("retailer_visitor", retailerVisitor_);
    putNumber("affiliate_id", affiliateId_);
    putOptionalText("eligible", eligible_);
    putOptionalText("sample_group", sampleGroup_);
    putOptionalText("operation_name", operationName_);
    putOptionalText("operation_id", operationId_);
    putNumber("current_tier", currentTierValue_);
    putNumber("current_tier_index", currentTierIndex_);
    putNumber("next_tier", nextTierValue_);
    putNumber("relative_discount", nextTierThreshold_);
    putOptionalText("cart_id", cartId_);
    putNumber("items_quantity", itemsQuantity_);
    putNumber("cart_total_before_discount", cartTotalBeforeDiscount_);
    putNumber("original_price", originalPrice_);
    putNumber("purchase_amount", purchaseAmount_);
    putNumber("quantity", quantity_);
    putOptionalText("sku", sku_);
    putOptionalText("category", category_);
    putText("device_type", deviceType_.rawValue());
    putText("agent", agent_);
    putNumber("cart_total_discount_value", cartTotalDiscountValue_);
    putNumber("brivantel_pixel", brivantelPixel_);
    putText("version", version_);

    // Every name is put at most once, so the unstable sort still gives one fixed order.
    std::sort(members.begin(), members.begin() + static_cast<std::ptrdiff_t>(count),
              [](const Member& a, const Member& b) { return a.name < b.name; });
    return writtenJSON([&](JSONTextWriter& writer) {
        writer.beginObject();
        for (std::size_t i = 0; i < count; ++i) {
            writer.member(members[i].name);
            if (members[i].text) {
                writer.text(*members[i].text);  // a text that is not UTF-8 fails the writer
            } else {
                // Amounts go out as whole hundredths: 12.34 is written as 1234.
                writer.integer(*members[i].number);
            }
        }
        writer.endObject();
    });
}

}  // namespace velkora
