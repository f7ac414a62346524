#pragma once

#include "engagement/VelkoraConnetResponseUpdateableProtocol.hpp"
#include "model/VelkoraAudience.hpp"

#include <velkora/VelkoraCart.hpp>
#include <velkora/VelkoraConfigurations.hpp>
#include <velkora/VelkoraPageType.hpp>
#include <velkora/VelkoraProduct.hpp>

#include <nlohmann/json_fwd.hpp>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace velkora {

/// The incentive request of one get-incentive call. Everything but the engagement id is fixed
/// when it is made; the engagement id comes from the call's connect reply. Shared by the
/// manager and the incentive operation, so it is held in a std::shared_ptr.
class VelkoraIncentiveParams final : public VelkoraConnetResponseUpdateableProtocol {
public:
    /// The record for `cart` on a page of kind `pageType`, with the audience read from
    /// `configuration` (the manager's current one, or none) at this moment. None when the page
    /// kind names no kind: such a call has no page text to send.
    static std::shared_ptr<VelkoraIncentiveParams> make(VelkoraCart cart, VelkoraPageType pageType,
                                                        const std::optional<VelkoraConfigurations>& configuration);

    /// The record with an audience made by the caller.
    VelkoraIncentiveParams(VelkoraCart cart, VelkoraPageType pageType, VelkoraAudience audience);

    /// None until a connect reply updated the record; then that reply's engagement id, or the
    /// empty text when it had no engagement.
    std::optional<std::string> engagementId() const;
    void setEngagementId(std::optional<std::string> engagementId);

    const VelkoraCart& cart() const noexcept { return cart_; }
    /// Always present and always empty: the service expects the member.
    const std::optional<std::vector<VelkoraProduct>>& items() const noexcept { return items_; }
    const VelkoraAudience& audience() const noexcept { return audience_; }
    /// The library version as text: "6.0".
    const std::string& schema() const noexcept { return schema_; }
    /// The page kind of the call; sent only inside the audience.
    VelkoraPageType pageType() const noexcept { return pageType_; }

    /// Takes the engagement id of `from`: its engagement's id, else the empty text. Nothing
    /// else of the reply is kept.
    void update(const VelkoraConnectResponse& from) override;

    /// The request body as the JSON object to send: "engagementId" (null until updated),
    /// "audience", "cart", "schema" and "items", every member present. None when the record
    /// cannot be sent as JSON: an amount that is not a finite number, or a text that is not
    /// UTF-8.
    std::optional<nlohmann::json> encode() const;
    /// The compact text of encode(), as it is sent, written straight from the record.
    std::optional<std::string> encodeText() const;

private:
    // The engagement id is written by the incentive operation while the manager may hold the
    // record; a lock keeps every read whole whatever thread the operation runs on.
    mutable std::mutex mutex_;
    std::optional<std::string> engagementId_;

    VelkoraCart cart_;
    std::optional<std::vector<VelkoraProduct>> items_;
    VelkoraAudience audience_;
    std::string schema_;
    VelkoraPageType pageType_;
};

}  // namespace velkora
