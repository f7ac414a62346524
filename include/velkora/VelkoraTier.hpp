#pragma once

#include <velkora/VelkoraExport.h>
#include <velkora/VelkoraIncentiveResult.hpp>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace velkora {

class VelkoraIncentiveResponseDecoder;

/// One tier of an incentive: its bounds, its place among the tiers and its discount.
/// Immutable; copies share their contents, so a tier is cheap to copy and safe to read from
/// any thread.
class VELKORA_EXPORT VelkoraTier {
public:
    /// A tier decoded from JSON text by the same rules as in an incentive reply; none when the
    /// text is not such an object.
    static std::optional<VelkoraTier> fromJSON(std::string_view jsonText) noexcept;

    bool isFirstTier() const noexcept { return state_->isFirstTier; }
    bool isLastTier() const noexcept { return state_->isLastTier; }
    /// The tier's position; a higher index is a better tier.
    std::int64_t index() const noexcept { return state_->index; }
    std::int32_t threshold() const noexcept { return state_->threshold; }
    std::int32_t previousThreshold() const noexcept { return state_->previousThreshold; }
    std::int32_t maxValue() const noexcept { return state_->maxValue; }
    std::int32_t minValue() const noexcept { return state_->minValue; }
    const std::string& id() const noexcept { return state_->id; }
    const std::optional<std::map<std::string, std::string>>& metadata() const noexcept { return state_->metadata; }
    const VelkoraIncentiveResult& discountResult() const noexcept { return state_->discountResult; }

private:
    struct State {
        bool isFirstTier;
        bool isLastTier;
        std::int64_t index;
        std::int32_t threshold;
        std::int32_t previousThreshold;
        std::int32_t maxValue;
        std::int32_t minValue;
        std::string id;
        std::optional<std::map<std::string, std::string>> metadata;
        VelkoraIncentiveResult discountResult;
    };
    explicit VelkoraTier(std::shared_ptr<const State> state) noexcept : state_(std::move(state)) {}
    friend class VelkoraIncentiveResponseDecoder;

    std::shared_ptr<const State> state_;
};

}  // namespace velkora
