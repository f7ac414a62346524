/*
 * Builds and encodes the incentive request record. make() derives the audience from the cart id,
 * page kind and configuration, and update() copies the engagement id from a connect reply.
 * encodeText() then writes the whole body in one pass, reading the lock-guarded id once.
 */
#include "engagement/VelkoraIncentiveParams.hpp"

#include "engagement/VelkoraConnectResponse.hpp"
#include "model/JSONTextWriter.hpp"
#include "model/VelkoraConstants.hpp"
#include "model/VelkoraJSON.hpp"

#include <nlohmann/json.hpp>

namespace velkora {

std::shared_ptr<VelkoraIncentiveParams> VelkoraIncentiveParams::make(
    VelkoraCart cart, VelkoraPageType pageType, const std::optional<VelkoraConfigurations>& configuration) {
    auto audience = getAudience(cart.cartId(), pageType, configuration);
    // A page kind that getAudience rejects yields no record, so the caller gets null instead of a
    // half-built request.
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
    // A reply without an engagement sets the empty text, not none. The body then carries ""
    // instead of null, which still marks the record as updated.
    setEngagementId(engagement ? engagement->id() : kEmptyString);
}

std::optional<nlohmann::json> VelkoraIncentiveParams::encode() const { return parsedJSON(encodeText()); }

std::optional<std::string> VelkoraIncentiveParams::encodeText() const {
    // Read once under the lock, so the whole body uses one id even if setEngagementId runs at the
    // same time.
    const auto engagementId = this->engagementId();
    return writtenJSON(
        [&](JSONTextWriter& writer) {
            writer.beginObject();
            writer.member("audience");
            writeJSON(writer, audience_);
            writer.member("cart");
            writeJSON(writer, cart_);
            writer.member("engagementId");
            // Before any update the member is written as null rather than omitted.
            if (engagementId) {
                writer.text(*engagementId);
            } else {
                writer.null();
            }
            writer.member("items");
            writer.beginArray();
            if (items_) {
                for (const auto& product : *items_) writeJSON(writer, product);
            }
            writer.endArray();
            writer.member("schema");
            writer.text(schema_);
            writer.endObject();
        },
        1024 + 320 * (cart_.items().size() + (items_ ? items_->size() : 0)));  // about what a product takes
}

}  // namespace velkora
