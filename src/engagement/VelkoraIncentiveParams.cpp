#include "engagement/VelkoraIncentiveParams.hpp"

#include "engagement/VelkoraConnectResponse.hpp"
#include "engagement/VelkoraRequestBody.hpp"
#include "model/VelkoraConstants.hpp"
#include "model/VelkoraJSON.hpp"

#include <nlohmann/json.hpp>

namespace velkora {

std::shared_ptr<VelkoraIncentiveParams> VelkoraIncentiveParams::make(
    VelkoraCart cart, VelkoraPageType pageType, const std::optional<VelkoraConfigurations>& configuration) {
    auto audience = getAudience(cart.cartId(), pageType, configuration);
    if (!audience) return nullptr;
    return std::make_shared<VelkoraIncentiveParams>(std::move(cart), pageType, std::move(*audience));
}

VelkoraIncentiveParams::VelkoraIncentiveParams(VelkoraCart cart, VelkoraPageType pageType, VelkoraAudience audience)
    : cart_(std::move(cart)),
      items_(std::vector<VelkoraProduct>{}),
      audience_(std::move(audience)),
      schema_(VelkoraVersionText()),
      pageType_(pageType) {}

std::optional<std::string> VelkoraIncentiveParams::engagementId() const {
    std::lock_guard lock(mutex_);
    return engagementId_;
}

void VelkoraIncentiveParams::setEngagementId(std::optional<std::string> engagementId) {
    std::lock_guard lock(mutex_);
    engagementId_ = std::move(engagementId);
}

void VelkoraIncentiveParams::update(const VelkoraConnectResponse& from) {
    const auto& engagement = from.engagement();
    setEngagementId(engagement ? engagement->id() : kEmptyString);
}

std::optional<nlohmann::json> VelkoraIncentiveParams::encode() const {
    auto body = encodeBody();
    if (!body) return std::nullopt;
    return std::move(body->dictionary);
}

std::optional<VelkoraRequestBody> VelkoraIncentiveParams::encodeBody() const {
    auto cart = toJSON(cart_);
    if (!cart) return std::nullopt;
    nlohmann::json items = nlohmann::json::array();
    if (items_) {
        for (const auto& product : *items_) {
            auto encoded = toJSON(product);
            if (!encoded) return std::nullopt;
            items.push_back(std::move(*encoded));
        }
    }
    nlohmann::json body = nlohmann::json::object();
    const auto engagementId = this->engagementId();
    body["engagementId"] = engagementId ? nlohmann::json(*engagementId) : nlohmann::json(nullptr);
    body["audience"] = toJSON(audience_);
    body["cart"] = std::move(*cart);
    body["schema"] = schema_;
    body["items"] = std::move(items);
    return requestBody(std::move(body));
}

}  // namespace velkora
