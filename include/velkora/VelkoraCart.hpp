#pragma once

#include <velkora/VelkoraExport.h>
#include <velkora/VelkoraProduct.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace velkora {

/// The shopper's cart as the app reports it. Values are taken as given: the library checks
/// none against another and recomputes nothing. Immutable; copies share their contents.
class VELKORA_EXPORT VelkoraCart {
public:
    /// The empty cart: empty id, no items, zero total, subtotal and quantity, no discount.
    VelkoraCart();
    VelkoraCart(std::string cartId, std::vector<VelkoraProduct> items, double total, double subtotal,
                std::int32_t quantity);
    /// `discountValue` is the cart's total discount; it is reported with a completed
    /// purchase and never sent with the cart itself.
    VelkoraCart(std::string cartId, std::vector<VelkoraProduct> items, double total, double subtotal,
                std::int32_t quantity, double discountValue);

    const std::string& cartId() const noexcept { return state_->cartId; }
    const std::vector<VelkoraProduct>& items() const noexcept { return state_->items; }
    double total() const noexcept { return state_->total; }
    double subtotal() const noexcept { return state_->subtotal; }
    std::int32_t quantity() const noexcept { return state_->quantity; }
    std::optional<double> discountValue() const noexcept { return state_->discountValue; }

    /// Equal when every field is equal.
    friend VELKORA_EXPORT bool operator==(const VelkoraCart& a, const VelkoraCart& b);

private:
    struct State {
        std::string cartId;
        std::vector<VelkoraProduct> items;
        double total = 0;
        double subtotal = 0;
        std::int32_t quantity = 0;
        std::optional<double> discountValue;
    };
    std::shared_ptr<const State> state_;
};

}  // namespace velkora
