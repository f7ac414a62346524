#pragma once

// What stands behind the opaque handles of the C interface. Records hold a C++ value (whose
// state is shared and immutable, so copies are cheap); replies and errors are reference
// counted, because a C callback may keep them past the callback.

#include <velkora/NSError.hpp>
#include <velkora/VelkoraCart.hpp>
#include <velkora/VelkoraConfigurations.hpp>
#include <velkora/VelkoraIncentiveResponse.hpp>
#include <velkora/VelkoraProduct.hpp>
#include <velkora/VelkoraTier.hpp>
#include <velkora/VelkoraTrackResponse.hpp>
#include <velkora/velkora.h>

#include <atomic>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace velkora::capi {

/// Key/value texts of an immutable map, by position, pointing into the map itself.
using IndexedTexts = std::vector<std::pair<const char*, const char*>>;

/// One reference count for the handles C callers may retain.
struct Counted {
    mutable std::atomic<long> references{1};
};

}  // namespace velkora::capi

struct velkora_configurations {
    velkora::VelkoraConfigurations value;
};

struct velkora_cart {
    velkora::VelkoraCart value;
};

struct velkora_product {
    explicit velkora_product(velkora::VelkoraProduct product);

    velkora::VelkoraProduct value;
    velkora::capi::IndexedTexts attributes;  // into value's attributes, which never change
};

struct velkora_tier {
    explicit velkora_tier(velkora::VelkoraTier tier);

    velkora::VelkoraTier value;
    velkora::capi::IndexedTexts metadata;
};

struct velkora_error : velkora::capi::Counted {
    explicit velkora_error(velkora::NSError error)
        : value(std::move(error)), localizedDescription(value.localizedDescription()) {}

    velkora::NSError value;
    std::string localizedDescription;  // made once: accessors hand out its text
};

struct velkora_incentive_response : velkora::capi::Counted {
    explicit velkora_incentive_response(std::shared_ptr<const velkora::VelkoraIncentiveResponse> response);

    std::shared_ptr<const velkora::VelkoraIncentiveResponse> value;
    // Made once, so accessors can hand out stable pointers.
    std::optional<velkora_tier> currentTier;
    std::optional<velkora_tier> nextTier;
    std::vector<velkora_product> cartEligibleItems;
    std::vector<velkora_product> pageEligibleItems;
};

struct velkora_track_response : velkora::capi::Counted {
    explicit velkora_track_response(std::shared_ptr<const velkora::VelkoraTrackResponse> response)
        : value(std::move(response)) {}

    std::shared_ptr<const velkora::VelkoraTrackResponse> value;
};

namespace velkora::capi {

/// One more reference to a counted handle; null stays null.
template <class Handle>
const Handle* retainHandle(const Handle* handle) noexcept {
    if (handle != nullptr) handle->references.fetch_add(1, std::memory_order_relaxed);
    return handle;
}

/// Gives back one reference; the last one frees the handle.
template <class Handle>
void releaseHandle(const Handle* handle) noexcept {
    if (handle != nullptr && handle->references.fetch_sub(1, std::memory_order_acq_rel) == 1) delete handle;
}

}  // namespace velkora::capi
