#pragma once

#include <velkora/VelkoraExport.h>
#include <velkora/VelkoraProduct.hpp>
#include <velkora/VelkoraTier.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

namespace velkora {

class VelkoraIncentiveResponseDecoder;

/// The incentive that applies to the cart: the tier reached, the next one, and the products
/// that count toward it. Delivered to VelkoraDelegate::getIncentiveResult as a
/// std::shared_ptr<const VelkoraIncentiveResponse>; immutable, so it may be kept and read from
/// any thread.
class VELKORA_EXPORT VelkoraIncentiveResponse {
public:
    /// A reply decoded from JSON text by the library's rules; null when the text is not a
    /// valid reply.
    static std::shared_ptr<const VelkoraIncentiveResponse> fromJSON(std::string_view jsonText) noexcept;

    /// The tier the cart has reached, if any.
    const std::optional<VelkoraTier>& currentTier() const noexcept { return currentTier_; }
    /// The tier the cart can reach next, if any.
    const std::optional<VelkoraTier>& nextTier() const noexcept { return nextTier_; }
    /// When the incentive ends, in the service's unit.
    std::int64_t expirationDate() const noexcept { return expirationDate_; }
    std::int32_t incentiveId() const noexcept { return incentiveId_; }
    /// Products of the cart that count toward the incentive; none when the reply had no list.
    const std::optional<std::vector<VelkoraProduct>>& cartEligibleItems() const noexcept { return cartEligibleItems_; }
    /// Products of the page that count toward the incentive; none when the reply had no list.
    const std::optional<std::vector<VelkoraProduct>>& pageEligibleItems() const noexcept { return pageEligibleItems_; }

private:
    VelkoraIncentiveResponse(std::optional<VelkoraTier> currentTier, std::optional<VelkoraTier> nextTier,
                             std::int64_t expirationDate, std::int32_t incentiveId,
                             std::optional<std::vector<VelkoraProduct>> cartEligibleItems,
                             std::optional<std::vector<VelkoraProduct>> pageEligibleItems)
        : currentTier_(std::move(currentTier)),
          nextTier_(std::move(nextTier)),
          expirationDate_(expirationDate),
          incentiveId_(incentiveId),
          cartEligibleItems_(std::move(cartEligibleItems)),
          pageEligibleItems_(std::move(pageEligibleItems)) {}
    friend class VelkoraIncentiveResponseDecoder;

    std::optional<VelkoraTier> currentTier_;
    std::optional<VelkoraTier> nextTier_;
    std::int64_t expirationDate_;
    std::int32_t incentiveId_;
    std::optional<std::vector<VelkoraProduct>> cartEligibleItems_;
    std::optional<std::vector<VelkoraProduct>> pageEligibleItems_;
};

}  // namespace velkora
