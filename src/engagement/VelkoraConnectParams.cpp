#include "engagement/VelkoraConnectParams.hpp"

#include "engagement/VelkoraRequestBody.hpp"
#include "model/VelkoraConstants.hpp"
#include "model/VelkoraJSON.hpp"

#include <nlohmann/json.hpp>

namespace velkora {

VelkoraConnectParams::VelkoraConnectParams(VelkoraAudience with, VelkoraCart cart)
    : audience_(std::move(with)), cart_(std::move(cart)), schema_(VelkoraVersionText()) {}

std::optional<nlohmann::json> VelkoraConnectParams::encode() const {
    auto body = encodeBody();
    if (!body) return std::nullopt;
    return std::move(body->dictionary);
}

std::optional<VelkoraRequestBody> VelkoraConnectParams::encodeBody() const {
    auto cart = toJSON(cart_);
    if (!cart) return std::nullopt;
    nlohmann::json body = nlohmann::json::object();
    body["audience"] = toJSON(audience_);
    body["cart"] = std::move(*cart);
    body["schema"] = schema_;
    return requestBody(std::move(body));
}

}  // namespace velkora
