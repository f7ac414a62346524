#pragma once

#include "model/DeviceType.hpp"
#include "model/VelkoraPageTypeString.hpp"

#include <velkora/VelkoraConfigurations.hpp>
#include <velkora/VelkoraPageType.hpp>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velkora {

/// Who the shopper is and where in the app they are, as sent in the connect and incentive
/// requests. Fixed when made: later changes of the configuration do not reach it. Copies
/// share one immutable record.
class VelkoraAudience {
public:
    /// Fills the record from the configuration as it stands now; without a configuration the
    /// identity fields are empty and the device kind is the running device's.
    VelkoraAudience(std::string cartId, VelkoraPageTypeString pageType,
                    const std::optional<VelkoraConfigurations>& configuration);

    const std::string& userId() const noexcept { return state_->userId; }
    std::int64_t customerId() const noexcept { return state_->customerId; }
    const std::string& cartId() const noexcept { return state_->cartId; }
    const std::string& tempUserId() const noexcept { return state_->tempUserId; }
    const std::vector<std::string>& trafficSources() const noexcept { return state_->trafficSources; }
    const std::optional<std::map<std::string, std::string>>& attributes() const noexcept {
        return state_->attributes;
    }
    /// The page kind's wire text.
    const std::string& pageType() const noexcept { return state_->pageType; }
    const std::string& retailerVisitor() const noexcept { return state_->retailerVisitor; }
    DeviceType deviceType() const noexcept { return state_->deviceType; }

private:
    struct State {
        std::string userId;
        std::int64_t customerId = 0;
        std::string cartId;
        std::string tempUserId;
        std::vector<std::string> trafficSources;
        std::optional<std::map<std::string, std::string>> attributes;
        std::string pageType;
        std::string retailerVisitor;
        DeviceType deviceType = DeviceType::mobileApp;
    };
    std::shared_ptr<const State> state_;
};

/// The audience for a cart id and page kind, read from `configuration` (the manager's current
/// one, or none before the first configure call). None for a page kind that names no kind:
/// such a request has no page text to send and must be refused.
std::optional<VelkoraAudience> getAudience(const std::string& for_, VelkoraPageType pageType,
                                           const std::optional<VelkoraConfigurations>& configuration);

/// An account id as the services' customer number: an optional "+" or "-" and one or more
/// ASCII digits, nothing else, within the signed 64-bit range. Any other text gives 0.
std::int64_t customerIdFromAccountId(std::string_view accountId) noexcept;

}  // namespace velkora
