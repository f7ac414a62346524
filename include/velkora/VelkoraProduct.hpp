#pragma once

#include <velkora/VelkoraExport.h>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace velkora {

/// One cart item, or an eligible product of an incentive reply. Immutable; copies share
/// their contents, so a product is cheap to copy and safe to read from any thread.
class VELKORA_EXPORT VelkoraProduct {
public:
    VelkoraProduct(std::string sku, std::string productId, double price, double listPrice, std::string brand,
                   std::vector<std::string> categories, std::optional<std::map<std::string, std::string>> attributes,
                   std::int32_t quantity);

    const std::string& sku() const noexcept { return state_->sku; }
    const std::string& productId() const noexcept { return state_->productId; }
    double price() const noexcept { return state_->price; }
    double listPrice() const noexcept { return state_->listPrice; }
    const std::string& brand() const noexcept { return state_->brand; }
    const std::vector<std::string>& categories() const noexcept { return state_->categories; }
    const std::optional<std::map<std::string, std::string>>& attributes() const noexcept {
        return state_->attributes;
    }
    std::int32_t quantity() const noexcept { return state_->quantity; }

    /// Equal when every field is equal (prices compared as numbers).
    friend VELKORA_EXPORT bool operator==(const VelkoraProduct& a, const VelkoraProduct& b);

private:
    struct State {
        std::string sku;
        std::string productId;
        double price;
        double listPrice;
        std::string brand;
        std::vector<std::string> categories;
        std::optional<std::map<std::string, std::string>> attributes;
        std::int32_t quantity;
    };
    std::shared_ptr<const State> state_;
};

}  // namespace velkora
