#pragma once

#include <nlohmann/json_fwd.hpp>

#include <velkora/VelkoraCart.hpp>
#include <velkora/VelkoraProduct.hpp>

#include <optional>

namespace velkora {

class VelkoraAudience;
class JSONTextWriter;

/// JSON of the app's records as the services read them. Member order carries no meaning.
///
/// A product: "sku", "productId", "price", "listPrice", "brand", "categories", "attributes"
/// (null when absent) and "quantity". None when a price is not a finite number, which JSON
/// cannot carry; the request that holds it must not be sent.
std::optional<nlohmann::json> toJSON(const VelkoraProduct& product);

/// A cart: exactly "cartId", "items", "total", "subtotal" and "quantity"; the discount value
/// is never sent. None when an amount of the cart or of an item is not a finite number.
std::optional<nlohmann::json> toJSON(const VelkoraCart& cart);

/// An audience: "userId", "customerId", "cartId", "tempUserId", "trafficSources",
/// "deviceType", "attributes" (null when absent), "pageType" and "retailerVisitor".
nlohmann::json toJSON(const VelkoraAudience& audience);

/// The same three as text, written straight into `writer`: byte for byte the text of the JSON
/// above. A price or amount that is not finite fails the writer.
void writeJSON(JSONTextWriter& writer, const VelkoraProduct& product);
void writeJSON(JSONTextWriter& writer, const VelkoraCart& cart);
void writeJSON(JSONTextWriter& writer, const VelkoraAudience& audience);

/// A product read strictly: an object whose "sku", "productId" and "brand" are texts, "price"
/// and "listPrice" numbers, "categories" an array of texts and "quantity" a whole number
/// within the signed 32-bit range; "attributes" missing or null gives none, else it must be an
/// object of texts. Other members are ignored. None for anything else.
std::optional<VelkoraProduct> productFromJSON(const nlohmann::json& json);

}  // namespace velkora
