/*
 * Keeps a product's values in one immutable State behind a shared pointer, built once in the
 * constructor; equality compares every field of the two states rather than the pointers.
 */
#include <velkora/VelkoraProduct.hpp>

namespace velkora {

VelkoraProduct::VelkoraProduct(std::string sku, std::string productId, double price, double listPrice,
                               std::string brand, std::vector<std::string> categories,
                               std::optional<std::map<std::string, std::string>> attributes, std::int32_t quantity)
    : state_(std::make_shared<const State>(State{std::move(sku), std::move(productId), price, listPrice,
                                                 std::move(brand), std::move(categories), std::move(attributes),
                                                 quantity})) {}

bool operator==(const VelkoraProduct& a, const VelkoraProduct& b) {
    const auto& x = *a.state_;
    const auto& y = *b.state_;
    // Prices compare with ==, so a NaN price makes a product unequal even to itself; attributes
    // match when both are none or both hold equal maps.
    return x.sku == y.sku && x.productId == y.productId && x.price == y.price && x.listPrice == y.listPrice &&
           x.brand == y.brand && x.categories == y.categories && x.attributes == y.attributes &&
           x.quantity == y.quantity;
}

}  // namespace velkora
