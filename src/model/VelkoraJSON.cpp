#include "model/VelkoraJSON.hpp"

#include "model/JSONTextWriter.hpp"
#include "model/VelkoraAudience.hpp"

#include <nlohmann/json.hpp>

#include <cmath>
#include <limits>

namespace velkora {

namespace {

using nlohmann::json;

template <typename Record>
std::optional<json> readBack(const Record& record) {
    return parsedJSON(writtenJSON([&](JSONTextWriter& writer) { writeJSON(writer, record); }));
}

const json* member(const json& object, const char* key) {
    auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

std::optional<std::string> textMember(const json& object, const char* key) {
    const json* value = member(object, key);
    if (!value || !value->is_string()) return std::nullopt;
    return value->get<std::string>();
}

std::optional<double> numberMember(const json& object, const char* key) {
    const json* value = member(object, key);
    if (!value || !value->is_number()) return std::nullopt;
    return value->get<double>();
}

// A whole number within 32 bits; an integral float such as 3.0 counts, 2.5 does not.
std::optional<std::int32_t> int32Member(const json& object, const char* key) {
    const json* value = member(object, key);
    if (!value) return std::nullopt;
    constexpr auto lowest = std::numeric_limits<std::int32_t>::min();
    constexpr auto highest = std::numeric_limits<std::int32_t>::max();
    if (value->is_number_unsigned()) {
        auto number = value->get<std::uint64_t>();
        if (number > static_cast<std::uint64_t>(highest)) return std::nullopt;
        return static_cast<std::int32_t>(number);
    }
    if (value->is_number_integer()) {
        auto number = value->get<std::int64_t>();
        if (number < lowest || number > highest) return std::nullopt;
        return static_cast<std::int32_t>(number);
    }
    if (value->is_number_float()) {
        auto number = value->get<double>();
        if (!std::isfinite(number) || std::trunc(number) != number || number < lowest || number > highest) {
            return std::nullopt;
        }
        return static_cast<std::int32_t>(number);
    }
    return std::nullopt;
}

std::optional<std::vector<std::string>> textArrayMember(const json& object, const char* key) {
    const json* value = member(object, key);
    if (!value || !value->is_array()) return std::nullopt;
    std::vector<std::string> texts;
    texts.reserve(value->size());
    for (const auto& element : *value) {
        if (!element.is_string()) return std::nullopt;
        texts.push_back(element.get<std::string>());
    }
    return texts;
}

}  // namespace

// Members in ascending order of their names, the order in which nlohmann-json keeps them.

void writeJSON(JSONTextWriter& writer, const VelkoraProduct& product) {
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
    return json::parse(*text);
}

std::optional<nlohmann::json> toJSON(const VelkoraProduct& product) { return readBack(product); }

std::optional<nlohmann::json> toJSON(const VelkoraCart& cart) { return readBack(cart); }

nlohmann::json toJSON(const VelkoraAudience& audience) { return readBack(audience).value_or(json()); }

std::optional<VelkoraProduct> productFromJSON(const nlohmann::json& json) {
    if (!json.is_object()) return std::nullopt;
    auto sku = textMember(json, "sku");
    auto productId = textMember(json, "productId");
    auto price = numberMember(json, "price");
    auto listPrice = numberMember(json, "listPrice");
    auto brand = textMember(json, "brand");
    auto categories = textArrayMember(json, "categories");
    auto quantity = int32Member(json, "quantity");
    if (!sku || !productId || !price || !listPrice || !brand || !categories || !quantity) return std::nullopt;

    std::optional<std::map<std::string, std::string>> attributes;
    if (const auto* value = member(json, "attributes"); value && !value->is_null()) {
        if (!value->is_object()) return std::nullopt;
        attributes.emplace();
        for (const auto& [key, text] : value->items()) {
            if (!text.is_string()) return std::nullopt;
            attributes->emplace(key, text.get<std::string>());
        }
    }
    return VelkoraProduct(std::move(*sku), std::move(*productId), *price, *listPrice, std::move(*brand),
                          std::move(*categories), std::move(attributes), *quantity);
}

}  // namespace velkora
