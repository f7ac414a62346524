#pragma once

#include <nlohmann/json_fwd.hpp>

#include <velkora/VelkoraCart.hpp>
#include <velkora/VelkoraProduct.hpp>

#include <optional>
#include <string>

namespace velkora {

class VelkoraAudience;
class JSONTextWriter;

/// JSON of the app's records as the services read them, written straight as text into a
/// writer. Member order carries no meaning to the services; the text has them in name order.
///
/// A product: "sku", "productId", "price", "listPrice", "brand", "categories", "attributes"
/// (null when absent) and "quantity". A price that is not a finite number, which JSON cannot
/// carry, fails the writer; the request that holds it must not be sent.
void writeJSON(JSONTextWriter& writer, const VelkoraProduct& product);

/// A cart: exactly "cartId", "items", "total", "subtotal" and "quantity"; the discount value
/// is never sent. An amount of the cart or of an item that is not finite fails the writer.
void writeJSON(JSONTextWriter& writer, const VelkoraCart& cart);

/// An audience: "userId", "customerId", "cartId", "tempUserId", "trafficSources",
/// "deviceType", "attributes" (null when absent), "pageType" and "retailerVisitor".
void writeJSON(JSONTextWriter& writer, const VelkoraAudience& audience);

/// The JSON value of a text a writer wrote; none when there is no text.
std::optional<nlohmann::json> parsedJSON(const std::optional<std::string>& text);

/// The same as JSON values, read back from that text. None (for an audience, null) where the
/// writer fails: an amount that is not finite, or a text that is not UTF-8.
std::optional<nlohmann::json> toJSON(const VelkoraProduct& product);
std::optional<nlohmann::json> toJSON(const VelkoraCart& cart);
nlohmann::json toJSON(const VelkoraAudience& audience);

/// A product read by StrictJSONReader's rules from a tree of parseReplyJSON: an object whose
/// "sku", "productId" and "brand" are texts, "price" and "listPrice" numbers, "categories" an
/// array of texts and "quantity" a whole number within the signed 32-bit range; "attributes"
/// missing or null gives none, else it must be an object of texts. Other members are ignored.
/// Raises StrictJSONError naming the first bad member below `path`.
VelkoraProduct strictProduct(const nlohmann::json& value, const std::string& path);
/// The same; none for anything else.
std::optional<VelkoraProduct> productFromJSON(const nlohmann::json& value);

}  // namespace velkora
