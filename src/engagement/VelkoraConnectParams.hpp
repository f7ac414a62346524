#pragma once

#include "model/VelkoraAudience.hpp"

#include <velkora/VelkoraCart.hpp>

#include <nlohmann/json_fwd.hpp>

#include <optional>
#include <string>

namespace velkora {

/// The connect request: who the shopper is and what is in the cart. Immutable; shared by
/// the operations of one call (hold it in a std::shared_ptr<const VelkoraConnectParams>).
class VelkoraConnectParams {
public:
    /// Keeps `with` and `cart` as given (both share their contents, so a get-incentive call's
    /// connect and incentive bodies carry the same audience and cart).
    VelkoraConnectParams(VelkoraAudience with, VelkoraCart cart);

    const VelkoraAudience& audience() const noexcept { return audience_; }
    const VelkoraCart& cart() const noexcept { return cart_; }
    /// The library version as text: "6.0".
    const std::string& schema() const noexcept { return schema_; }

    /// The request body as the JSON object to send: "audience", "cart" and "schema", every
    /// member present ("attributes" null when there are none). None when the record cannot
    /// be sent as JSON: an amount that is not a finite number, or a text that is not UTF-8.
    std::optional<nlohmann::json> encode() const;
    /// The compact text of encode(), as it is sent, written straight from the record.
    std::optional<std::string> encodeText() const;

private:
    VelkoraAudience audience_;
    VelkoraCart cart_;
    std::string schema_;
};

}  // namespace velkora
