/*
 * Keeps a cart as an immutable value. Each constructor builds one const State behind a shared
 * pointer, so copies share it; the discount is none unless the six-argument constructor supplies
 * it. Equality compares the contents field by field, not the pointers.
 */
#include <velkora/VelkoraCart.hpp>

namespace velkora {

VelkoraCart::VelkoraCart() : state_(std::make_shared<const State>()) {}

VelkoraCart::VelkoraCart(std::string cartId, std::vector<VelkoraProduct> items, double total, double subtotal,
                         std::int32_t quantity)
    : state_(std::make_shared<const State>(
          State{std::move(cartId), std::move(items), total, subtotal, quantity, std::nullopt})) {}

VelkoraCart::VelkoraCart(std::string cartId, std::vector<VelkoraProduct> items, double total, double subtotal,
                         std::int32_t quantity, double discountValue)
    : state_(std::make_shared<const State>(
          State{std::move(cartId), std::move(items), total, subtotal, quantity, discountValue})) {}

bool operator==(const VelkoraCart& a, const VelkoraCart& b) {
    const auto& x = *a.state_;
    const auto& y = *b.state_;
    // The doubles are compared with ==, so a NaN total or subtotal makes a cart unequal even to
    // itself. An absent discount equals only another absent discount.
    return x.cartId == y.cartId && x.items == y.items && x.total == y.total && x.subtotal == y.subtotal &&
           x.quantity == y.quantity && x.discountValue == y.discountValue;
}

}  // namespace velkora
