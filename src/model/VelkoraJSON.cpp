/*
 * Serializes products, carts and audiences by writing JSON text member by member into a
 * JSONTextWriter, then parses that text back for toJSON, so the tree always matches what would be
 * sent. parsedJSON is the shared reading step, bounded only in nesting depth. strictProduct goes
 * the other way, pulling each member through a StrictJSONReader that throws on the first bad one,
 * and productFromJSON turns any such throw into none.
 */
#include "model/VelkoraJSON.hpp"

#include "model/JSONTextWriter.hpp"
#include "model/StrictJSONReader.hpp"
#include "model/VelkoraAudience.hpp"

#include "platform/json/BoundedJSON.hpp"

#include <cmath>
#include <limits>

namespace velkora {

namespace {

using nlohmann::json;

// Writes the record to text and parses it back; a writer that fails gives no text, which
// parsedJSON turns into none.
template <typename Record>
std::optional<json> readBack(const Record& record) {
    return parsedJSON(writtenJSON([&](JSONTextWriter& writer) { writeJSON(writer, record); }));
}

}  // namespace

// Members in ascending order of their names, the order in which nlohmann-json keeps them.

void writeJSON(JSONTextWriter& writer, const VelkoraProduct& product) {
    // Checked before anything is written, so a NaN or infinite price or list price fails the
    // writer at once.
    if (!std::isfinite(product.price()) || !std::isfinite(product.listPrice())) {
        writer.fail();
        return;
    }
    writer.beginObject();
    writer.member("attributes");
    writer.textObject(product.attributes());
    writer.member("brand");
    writer.text(product.brand());
    writer.member("categories");
    writer.texts(product.categories());
    writer.member("listPrice");
    writer.number(product.listPrice());
    writer.member("price");
    writer.number(product.price());
    writer.member("productId");
    writer.text(product.productId());
    writer.member("quantity");
    writer.integer(product.quantity());
    writer.member("sku");
    writer.text(product.sku());
    writer.endObject();
}

// Each item goes through the product writer, so one item with a non-finite price fails the writer
// for the whole cart.
void writeJSON(JSONTextWriter& writer, const VelkoraCart& cart) {
    writer.beginObject();
    writer.member("cartId");
    writer.text(cart.cartId());
    writer.member("items");
    writer.beginArray();
    for (const auto& product : cart.items()) writeJSON(writer, product);
    writer.endArray();
    writer.member("quantity");
    writer.integer(cart.quantity());
    writer.member("subtotal");
    writer.number(cart.subtotal());
    writer.member("total");
    writer.number(cart.total());
    writer.endObject();
}

// deviceType is written as its wire text rather than a number, and customerId through integer.
void writeJSON(JSONTextWriter& writer, const VelkoraAudience& audience) {
    writer.beginObject();
    writer.member("attributes");
    writer.textObject(audience.attributes());
    writer.member("cartId");
    writer.text(audience.cartId());
    writer.member("customerId");
    writer.integer(audience.customerId());
    writer.member("deviceType");
    writer.text(audience.deviceType().rawValue());
    writer.member("pageType");
    writer.text(audience.pageType());
    writer.member("retailerVisitor");
    writer.text(audience.retailerVisitor());
    writer.member("tempUserId");
    writer.text(audience.tempUserId());
    writer.member("trafficSources");
    writer.texts(audience.trafficSources());
    writer.member("userId");
    writer.text(audience.userId());
    writer.endObject();
}

std::optional<nlohmann::json> parsedJSON(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    // Only the nesting is bounded: a purchase of many items is many values.
    json tree;
    // Any reported problem discards the whole text, so the caller gets none rather than a partial
    // tree.
    if (platform::readBoundedJSON(*text, platform::JSONBounds{}, tree) != platform::JSONReadProblem::none) {
        return std::nullopt;
    }
    return tree;
}

std::optional<nlohmann::json> toJSON(const VelkoraProduct& product) { return readBack(product); }

std::optional<nlohmann::json> toJSON(const VelkoraCart& cart) { return readBack(cart); }

// The audience overload has no optional return: a failed write collapses to a default-constructed
// json, which is null.
nlohmann::json toJSON(const VelkoraAudience& audience) { return readBack(audience).value_or(json()); }

// Members are read in a fixed order (sku, productId, price, listPrice, brand, categories,
// quantity, attributes), so the error names the first of these that is missing or of the wrong
// type.
VelkoraProduct strictProduct(const nlohmann::json& value, const std::string& path) {
    StrictJSONReader reader(value, path);
    std::string sku = reader.text("sku");
    std::string productId = reader.text("productId");
    const double price = reader.number("price");
    const double listPrice = reader.number("listPrice");
    std::string brand = reader.text("brand");
    const auto& categoryList = reader.required("categories");
    requireArray(categoryList, reader.pathOf("categories"));
    std::vector<std::string> categories;
    categories.reserve(categoryList.size());
    for (std::size_t i = 0; i < categoryList.size(); ++i) {
        // Each element is read with its own element path, so a non-text category is reported at
        // its index rather than at the array.
        categories.push_back(strictText(categoryList[i], elementPath(reader.pathOf("categories"), i)));
    }
    const std::int32_t quantity = reader.int32("quantity");
    std::optional<std::map<std::string, std::string>> attributes;
    // A missing attribute member leaves attributes as none; only a present value is required to be
    // an object of texts.
    if (const auto* member = reader.optional("attributes")) {
        attributes = strictTextDictionary(*member, reader.pathOf("attributes"));
    }
    return VelkoraProduct(std::move(sku), std::move(productId), price, listPrice, std::move(brand),
                          std::move(categories), std::move(attributes), quantity);
}

std::optional<VelkoraProduct> productFromJSON(const nlohmann::json& value) {
    try {
        return strictProduct(value, "");
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

}  // namespace velkora
