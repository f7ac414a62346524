/*
 * Holds the connect request (audience, cart and library version) and writes it as the request
 * body. encodeText writes audience, cart and schema in that order. encode parses that same text
 * back into an object, so both forms come from one writer.
 */
#include "engagement/VelkoraConnectParams.hpp"

#include "model/JSONTextWriter.hpp"
#include "model/VelkoraConstants.hpp"
#include "model/VelkoraJSON.hpp"

#include <nlohmann/json.hpp>

namespace velkora {

VelkoraConnectParams::VelkoraConnectParams(VelkoraAudience with, VelkoraCart cart)
    : audience_(std::move(with)), cart_(std::move(cart)), schema_(VelkoraVersionText()) {}

std::optional<nlohmann::json> VelkoraConnectParams::encode() const { return parsedJSON(encodeText()); }

std::optional<std::string> VelkoraConnectParams::encodeText() const {
    return writtenJSON(
        [&](JSONTextWriter& writer) {
            writer.beginObject();
            writer.member("audience");
            writeJSON(writer, audience_);
            writer.member("cart");
            writeJSON(writer, cart_);
            writer.member("schema");
            writer.text(schema_);
            writer.endObject();
        },
        1024 + 320 * cart_.items().size());  // about what a product takes
}

}  // namespace velkora
