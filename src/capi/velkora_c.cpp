// The C interface: converts C arguments to the C++ records and forwards to the facade.
// Nothing here may let an exception reach a C caller, so every entry point catches all.

#include <velkora/velkora.h>

#include "capi/VelkoraCDelegate.hpp"
#include "capi/VelkoraCHandles.hpp"
#include "manager/GuardedReporting.hpp"
#include "manager/VelkoraManager.hpp"
#include "platform/Guarded.hpp"
#include "platform/dispatch/ForkSafety.hpp"

#include <velkora/VelkoraSDK.hpp>
#include <velkora/VelkoraSettings.hpp>
#include <velkora/VelkoraVersion.hpp>

#include <cmath>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace {

using namespace velkora;
using capi::VelkoraCDelegate;

// ---- Error domains ------------------------------------------------------------------------

// velkora.h spells the domains and codes out again for C: it must say what NSError.hpp says.
constexpr bool same(const char* c, const char* cpp) { return std::string_view(c) == cpp; }
// The integer overload checks the codes. The text overload above compares characters rather than
// pointers, because the C macro and the C++ constant are separate literals that need not share an
// address.
constexpr bool same(std::int64_t c, std::int64_t cpp) { return c == cpp; }

// Each domain is checked first, then all of its codes in one assertion. If either header changes
// alone, the build stops, rather than C callers getting codes they cannot match against the names
// in velkora.h.
static_assert(same(VELKORA_ERROR_DOMAIN, VelkoraErrorDomain));
static_assert(same(VELKORA_ERROR_UNKNOWN, VelkoraErrorUnknown) &&
              same(VELKORA_ERROR_NO_DATA, VelkoraErrorNoData) &&
              same(VELKORA_ERROR_NOT_CONFIGURED, VelkoraErrorNotConfigured) &&
              same(VELKORA_ERROR_PARSE_FAILURE, VelkoraErrorParseFailure) &&
              same(VELKORA_ERROR_CONNECTION, VelkoraErrorConnection) &&
              same(VELKORA_ERROR_OPERATION_CANCELED, VelkoraErrorOperationCanceled) &&
              same(VELKORA_ERROR_CONTROL_USER, VelkoraErrorControlUser));

// This is a second, separate domain with its own code set, checked the same way as the one above.
static_assert(same(VELKORA_ERRORS_DOMAIN, VelkoraErrorsDomain));
static_assert(same(VELKORA_ERRORS_UNKNOWN_ERROR, VelkoraErrorsUnknownError) &&
              same(VELKORA_ERRORS_NO_DATA, VelkoraErrorsNoData) &&
              same(VELKORA_ERRORS_NOT_CONFIGURED, VelkoraErrorsNotConfigured) &&
              same(VELKORA_ERRORS_PARSE_FAILURE, VelkoraErrorsParseFailure) &&
              same(VELKORA_ERRORS_CONNECTION, VelkoraErrorsConnection) &&
              same(VELKORA_ERRORS_OPERATION_CANCELED, VelkoraErrorsOperationCanceled) &&
              same(VELKORA_ERRORS_CONTROL_USER, VelkoraErrorsControlUser));

// The URL domain's C names mirror NSURLErrorDomain and its codes as NSError.hpp defines them. Only
// the codes listed here are checked; any other value still reaches C as a plain integer.
static_assert(same(VELKORA_URL_ERROR_DOMAIN, NSURLErrorDomain));
static_assert(same(VELKORA_URL_ERROR_UNKNOWN, NSURLErrorUnknown) &&
              same(VELKORA_URL_ERROR_CANCELLED, NSURLErrorCancelled) &&
              same(VELKORA_URL_ERROR_BAD_URL, NSURLErrorBadURL) &&
              same(VELKORA_URL_ERROR_TIMED_OUT, NSURLErrorTimedOut) &&
              same(VELKORA_URL_ERROR_UNSUPPORTED_URL, NSURLErrorUnsupportedURL) &&
              same(VELKORA_URL_ERROR_CANNOT_FIND_HOST, NSURLErrorCannotFindHost) &&
              same(VELKORA_URL_ERROR_CANNOT_CONNECT_TO_HOST, NSURLErrorCannotConnectToHost) &&
              same(VELKORA_URL_ERROR_NETWORK_CONNECTION_LOST, NSURLErrorNetworkConnectionLost) &&
              same(VELKORA_URL_ERROR_NOT_CONNECTED_TO_INTERNET, NSURLErrorNotConnectedToInternet) &&
              same(VELKORA_URL_ERROR_BAD_SERVER_RESPONSE, NSURLErrorBadServerResponse) &&
              same(VELKORA_URL_ERROR_DATA_LENGTH_EXCEEDS_MAXIMUM, NSURLErrorDataLengthExceedsMaximum) &&
              same(VELKORA_URL_ERROR_SECURE_CONNECTION_FAILED, NSURLErrorSecureConnectionFailed) &&
              same(VELKORA_URL_ERROR_SERVER_CERTIFICATE_UNTRUSTED, NSURLErrorServerCertificateUntrusted));

// Only the domain is checked for HTTP status errors; their codes are compared with nothing here.
static_assert(same(VELKORA_HTTP_STATUS_ERROR_DOMAIN, VelkoraHTTPStatusErrorDomain));

// The operation domain's codes are checked the same way as those of the domains above.
static_assert(same(VELKORA_OPERATION_ERROR_DOMAIN, VelkoraOperationErrorDomain));
static_assert(same(VELKORA_OPERATION_ERROR_REQUIREMENT_NOT_SATISFIED, VelkoraOperationErrorRequirementNotSatisfied) &&
              same(VELKORA_OPERATION_ERROR_UNKNOWN, VelkoraOperationErrorUnknown) &&
              same(VELKORA_OPERATION_ERROR_FAILED_DEPENDENCY, VelkoraOperationErrorFailedDependency) &&
              same(VELKORA_OPERATION_ERROR_CANCELLED_DEPENDENCY, VelkoraOperationErrorCancelledDependency) &&
              same(VELKORA_OPERATION_ERROR_FAILED_DEPENDENCIES, VelkoraOperationErrorFailedDependencies) &&
              same(VELKORA_OPERATION_ERROR_CANCELLED_DEPENDENCIES, VelkoraOperationErrorCancelledDependencies) &&
              same(VELKORA_OPERATION_ERROR_CANCELLED_PARENT, VelkoraOperationErrorCancelledParent));

// Two HTTP client codes have C names, so those two are the ones compared.
static_assert(same(VELKORA_HTTP_CLIENT_ERROR_DOMAIN, VelkoraHTTPClientErrorDomain));
static_assert(same(VELKORA_HTTP_CLIENT_ERROR_PARAMETER_ENCODING_FAILED,
                   VelkoraHTTPClientErrorParameterEncodingFailed) &&
              same(VELKORA_HTTP_CLIENT_ERROR_INVALID_HEADER_FIELD, VelkoraHTTPClientErrorInvalidHeaderField));

// The forked-child domain and its single code are checked together in one assertion.
static_assert(same(VELKORA_FORKED_CHILD_ERROR_DOMAIN, VelkoraForkedChildErrorDomain) &&
              same(VELKORA_ERROR_FORKED_CHILD, VelkoraForkedChildErrorCode));

// ---- Conversions --------------------------------------------------------------------------

std::string text(const char* value) { return value != nullptr ? std::string(value) : std::string(); }

// A null pointer means absent, which is not the same as an empty text. A C caller passes NULL to
// leave an optional field unset and "" to set it to the empty string.
std::optional<std::string> optionalText(const char* value) {
    if (value == nullptr) return std::nullopt;
    return std::string(value);
}

// The count is trusted as the number of readable entries. A null array gives an empty list
// whatever the count. A null entry becomes an empty string, so {"a", NULL} with count 2 gives
// {"a", ""}.
std::vector<std::string> list(const char* const* items, size_t count) {
    std::vector<std::string> result;
    if (items == nullptr) return result;
    result.reserve(count);
    for (size_t i = 0; i < count; ++i) result.push_back(text(items[i]));
    return result;
}

// A null array means the list is absent, while a non-null array with count 0 gives a present but
// empty list.
std::optional<std::vector<std::string>> optionalList(const char* const* items, size_t count) {
    if (items == nullptr) return std::nullopt;
    return list(items, count);
}

// Keys go into a std::map, so the order follows the keys and a duplicate key keeps its last value.
// Keys {"a","a"} with values {"1","2"} give {"a":"2"}. A null values array gives every key an
// empty value, and a null keys array gives an empty map.
std::map<std::string, std::string> dictionary(const char* const* keys, const char* const* values, size_t count) {
    std::map<std::string, std::string> result;
    if (keys == nullptr) return result;
    for (size_t i = 0; i < count; ++i) {
        result.insert_or_assign(text(keys[i]), values != nullptr ? text(values[i]) : std::string());
    }
    return result;
}

// A null keys array means the map is absent, whatever values holds. Otherwise the result matches
// dictionary.
std::optional<std::map<std::string, std::string>> optionalDictionary(const char* const* keys,
                                                                     const char* const* values, size_t count) {
    if (keys == nullptr) return std::nullopt;
    return dictionary(keys, values, count);
}

// Stands in for a null product handle: empty texts, zero prices and quantity, and no attributes,
// so every track call can still be made.
VelkoraProduct emptyProduct() { return VelkoraProduct({}, {}, 0, 0, {}, {}, std::nullopt, 0); }

// The record is copied out of the handle, so the caller may free the handle once the call returns.
VelkoraProduct product(const velkora_product* product) { return product != nullptr ? product->value : emptyProduct(); }

// A null cart becomes a default-built cart instead of failing the call.
VelkoraCart cart(const velkora_cart* cart) { return cart != nullptr ? cart->value : VelkoraCart(); }

// A null array gives no items. A null entry inside it becomes emptyProduct(), so the item count
// always equals count.
std::vector<VelkoraProduct> products(const velkora_product* const* items, size_t count) {
    std::vector<VelkoraProduct> result;
    if (items == nullptr) return result;
    result.reserve(count);
    for (size_t i = 0; i < count; ++i) result.push_back(product(items[i]));
    return result;
}

// Any integer is a value of the enumeration's underlying type; the manager refuses those
// without a case, just as for a C++ caller that casts one.
VelkoraPageType pageType(int64_t value) { return static_cast<VelkoraPageType>(value); }

using platform::guarded;
using platform::guardedOr;
// Converting a track call's texts can run out of memory too: that call still gets its report.
constexpr auto track = VelkoraManager::Channel::track;
// This is the channel on which velkora_get_incentive's failures are reported, as track is for the
// track calls.
constexpr auto incentive = VelkoraManager::Channel::incentive;

// ---- The delegate -------------------------------------------------------------------------

// The manager holds its delegate weakly; for a C caller this slot is the strong reference.
struct DelegateSlot {
    // One replacement at a time, so the manager and the slot agree.
    platform::ForkLockedMutex mutex{platform::ForkLockRank::delegateSlot, "the C delegate slot"};
    // Empty when no C delegate is installed. It is replaced only under the mutex, and it holds the
    // strong reference that keeps the delegate alive while the manager holds it weakly.
    std::shared_ptr<VelkoraCDelegate> current;
};

// The slot and its fork handlers are made once, the first time this is called. A function-local
// static gives thread-safe creation, and madeAtLoad makes that first call happen at load.
DelegateSlot& delegateSlot() {
    // The slot is built inside a lambda so its fork handlers are registered exactly once, together
    // with the slot, before anyone can see it.
    static auto* slot = [] {
        auto* made = new DelegateSlot();  // never destroyed: callbacks may run during exit
        // A forked child reports to the current delegate on its calling thread: the slot is
        // never left locked by a thread the child does not have, and the delegate, whose
        // state takes no lock, counts only the callbacks of the thread that forked.
        platform::addForkLock(
            platform::ForkLockRank::delegateSlot, [made] { made->mutex.lock(); }, [made] { made->mutex.unlock(); },
            [made] {
                // The child has only the forking thread. The surviving delegate is told so, or
                // revoke in the child would wait for callbacks of threads that no longer exist.
                if (made->current) made->current->forgetOtherThreadsAfterFork();
            });
        // The pointer is deliberately never deleted, so the slot outlives static destruction.
        return made;
    }();
    return *slot;
}

// Installs `callbacks` (or none) through `install`, then retires the delegate it replaces.
// `install` calls the manager, not the facade, which drops what fails: a call that failed must
// leave the slot and the manager with the delegate they had.
template <class Install>
void replaceDelegate(const velkora_delegate* callbacks, Install&& install) {
    // Made before the slot's lock is taken: its creation lock ranks before the slot's.
    VelkoraManager::manager();
    // Empty when callbacks is null, which installs no delegate at all.
    std::shared_ptr<VelkoraCDelegate> next;
    // The delegate copies the callback struct, so the caller's velkora_delegate need not outlive
    // this call. It is allocated before the lock is taken.
    if (callbacks != nullptr) next = std::make_shared<VelkoraCDelegate>(*callbacks);
    // This stays empty if install throws, so a failed call revokes nothing.
    std::shared_ptr<VelkoraCDelegate> previous;
    {
        // The slot exists from load, so this only returns it; no fork handlers are added here.
        auto& slot = delegateSlot();
        // The lock makes installing in the manager and updating the slot one step, so two
        // concurrent replacements cannot leave the manager with one delegate and the slot with the
        // other.
        std::lock_guard lock(slot.mutex);
        // This converts a copy of next, so next still owns its reference for the slot below. If
        // install throws, the exchange is skipped and the slot and the manager keep what they had.
        install(std::shared_ptr<VelkoraDelegate>(next));
        // The slot is updated only after install returned. The replaced delegate is revoked after
        // the lock is released, because revoke waits for running callbacks, and one of them may be
        // waiting for this lock.
        previous = std::exchange(slot.current, std::move(next));
    }
    // Outside the lock: a callback still running may itself replace the delegate.
    if (previous) previous->revoke();
}

// ---- Settings -----------------------------------------------------------------------------

platform::ForkLockedMutex& settingsMutex() {
    // Built once on first call, and madeAtLoad makes that happen at load, as for the delegate
    // slot.
    static auto* mutex = [] {
        // Never destroyed: setters may run at exit. Held while the settings are read and
        // written, so ranked before their own lock.
        auto* made = new platform::ForkLockedMutex(platform::ForkLockRank::settingsWriters, "the C settings writers");
        // Registered with the fork machinery so the mutex is handled across fork like the slot's
        // lock.
        platform::addForkLock(*made);
        return made;
    }();
    return *mutex;
}

// Every settings setter goes through here, so that two of them can never both read the same
// snapshot and one overwrite the other's change.
template <class Change>
bool changeSettings(Change&& change) {
    // Read, change and write back as one step. One mutex for every setter: a static inside
    // this template would be one per kind of change, and two setters could lose an update.
    std::lock_guard lock(settingsMutex());
    // This takes a copy of the whole settings record; the change edits only that copy.
    auto settings = VelkoraSettings::current();
    // If the change throws, nothing is written and the settings stay as they were.
    change(settings);
    // Returns whatever set reports. The text setters discard it; the two numeric setters hand it
    // to C.
    return VelkoraSettings::set(settings);
}

// Made while the library loads, so that no thread is still making them when a process forks.
[[maybe_unused]] const bool madeAtLoad = (delegateSlot(), settingsMutex(), true);

// An index past the end gives null instead of reading outside the vector. With 2 entries, index 2
// gives NULL.
const char* indexedKey(const capi::IndexedTexts& texts, size_t index) {
    return index < texts.size() ? texts[index].first : nullptr;
}

// Same bounds rule as indexedKey, for the value half of each pair.
const char* indexedValue(const capi::IndexedTexts& texts, size_t index) {
    return index < texts.size() ? texts[index].second : nullptr;
}

// Returns a pointer into the vector. These vectors are filled once in the handle's constructor and
// never changed, so the pointer stays valid as long as the handle that owns the vector.
template <class Item>
const Item* at(const std::vector<Item>& items, size_t index) {
    // An out-of-range index gives null, so a C loop that reads one past the count gets NULL
    // instead of a stray pointer.
    return index < items.size() ? &items[index] : nullptr;
}

}  // namespace

extern "C" {

// ---- Constants ------------------------------------------------------------------------------

double velkora_version_number(void) { return VelkoraVersionNumber; }

// Returns the library's constant text; the caller must not free it.
const char* velkora_version_string(void) { return VelkoraVersionString; }

// ---- Facade ---------------------------------------------------------------------------------

void velkora_set_delegate(const velkora_delegate* with) {
    // guarded keeps any exception inside; a failure leaves the delegate that was installed.
    guarded([&] {
        // A NULL with removes the C delegate; the one it replaces is revoked before this returns.
        replaceDelegate(with, [](std::shared_ptr<VelkoraDelegate> next) {
            VelkoraManager::manager().setDelegate(std::move(next));
        });
    });
}

// A null client_id is sent as an empty string, not as absent.
void velkora_set_client_id(const char* client_id, bool is_temp_client_id) {
    // Converting the text happens inside guarded, so running out of memory there does not escape
    // either.
    guarded([&] { VelkoraSDK::setClientId(text(client_id), is_temp_client_id); });
}

// The keys and values are built into a map first, so duplicates keep the last value and a null
// keys array sends an empty map.
void velkora_set_attributes(const char* const* attribute_keys, const char* const* attribute_values,
                            size_t attribute_count) {
    guarded([&] { VelkoraSDK::setAttributes(dictionary(attribute_keys, attribute_values, attribute_count)); });
}

// A null array sends an empty list, and null entries become empty strings.
void velkora_set_traffic_sources(const char* const* traffic_sources, size_t traffic_source_count) {
    guarded([&] { VelkoraSDK::setTrafficSources(list(traffic_sources, traffic_source_count)); });
}

// A null record is ignored at once: there is nothing to configure and the delegate is left alone.
void velkora_configure(const velkora_configurations* with) {
    // This returns before touching the delegate, so a null record never removes it.
    if (with == nullptr) return;
    // Configuring drops the C delegate; the one it replaces is revoked after the manager accepted
    // the call.
    guarded([&] {
        // Configuring without a delegate clears it; retire the C delegate the same way.
        replaceDelegate(nullptr, [&](std::shared_ptr<VelkoraDelegate>) {
            // The ignored argument is null here because no callbacks were given; configure
            // receives nullptr explicitly.
            VelkoraManager::manager().configure(with->value, nullptr);
        });
    });
}

// A null record is ignored without touching the delegate. A null and_ configures without one and
// revokes the previous delegate.
void velkora_configure_with_delegate(const velkora_configurations* with, const velkora_delegate* and_) {
    if (with == nullptr) return;
    guarded([&] {
        // If configure throws, the slot keeps the old delegate and the new one is destroyed
        // without having been installed.
        replaceDelegate(and_, [&](std::shared_ptr<VelkoraDelegate> next) {
            VelkoraManager::manager().configure(with->value, std::move(next));
        });
    });
}

// Null referrer, page_referrer and coupon_code are passed as absent, not as empty texts. A null
// cart becomes an empty cart.
void velkora_track_page_view(int64_t page_view, const velkora_cart* cart_, const char* referrer,
                             const char* page_referrer, const char* coupon_code, bool has_displayed_velkora_incentive) {
    // All conversions run inside guardedReporting, so a failure while building the arguments is
    // reported on the track channel like a failed call.
    guardedReporting(track, [&] {
        VelkoraSDK::trackPageView(pageType(page_view), cart(cart_), optionalText(referrer), optionalText(page_referrer),
                                  optionalText(coupon_code), has_displayed_velkora_incentive);
    });
}

// The minimize, maximize, copy and insert coupon calls all take the same three arguments,
// converted the same way.
void velkora_track_minimize_view(int64_t page_view, const velkora_cart* cart_, const char* coupon_code) {
    guardedReporting(track, [&] { VelkoraSDK::trackMinimizeView(pageType(page_view), cart(cart_), optionalText(coupon_code)); });
}

void velkora_track_maximize_view(int64_t page_view, const velkora_cart* cart_, const char* coupon_code) {
    guardedReporting(track, [&] { VelkoraSDK::trackMaximizeView(pageType(page_view), cart(cart_), optionalText(coupon_code)); });
}

void velkora_track_copy_coupon(int64_t page_view, const velkora_cart* cart_, const char* coupon_code) {
    guardedReporting(track, [&] { VelkoraSDK::trackCopyCoupon(pageType(page_view), cart(cart_), optionalText(coupon_code)); });
}

void velkora_track_insert_coupon_to_cart(int64_t page_view, const velkora_cart* cart_, const char* coupon_code) {
    guardedReporting(track, [&] { VelkoraSDK::trackInsertCouponToCart(pageType(page_view), cart(cart_), optionalText(coupon_code)); });
}

// A null product handle is sent as emptyProduct(), not refused.
void velkora_track_item_added_to_cart(int64_t page_view, const velkora_cart* cart_, const velkora_product* product_) {
    guardedReporting(track, [&] { VelkoraSDK::trackItemAddedToCart(pageType(page_view), cart(cart_), product(product_)); });
}

void velkora_track_item_removed_from_cart(int64_t page_view, const velkora_cart* cart_,
                                          const velkora_product* product_) {
    guardedReporting(track, [&] { VelkoraSDK::trackItemRemovedFromCart(pageType(page_view), cart(cart_), product(product_)); });
}

// A null applied_coupons array means absent. A non-null one with count 0 sends an empty list.
void velkora_track_completed_purchase(int64_t page_view, const velkora_cart* cart_, const char* tracking_id,
                                      const char* coupon_code, const char* const* applied_coupons,
                                      size_t applied_coupon_count, double cart_discount_value_of_velkora,
                                      bool has_added_other_incentive_types) {
    // The discount value and flag are passed on exactly as given; this layer checks neither.
    guardedReporting(track, [&] {
        VelkoraSDK::trackCompletedPurchase(pageType(page_view), cart(cart_), optionalText(tracking_id),
                                           optionalText(coupon_code), optionalList(applied_coupons, applied_coupon_count),
                                           cart_discount_value_of_velkora, has_added_other_incentive_types);
    });
}

void velkora_track_clear_cart(int64_t page_view, const velkora_cart* cart_, const char* coupon_code) {
    guardedReporting(track, [&] { VelkoraSDK::trackClearCart(pageType(page_view), cart(cart_), optionalText(coupon_code)); });
}

// Failures here are reported on the incentive channel, not the track channel.
void velkora_get_incentive(const velkora_cart* with, int64_t page_type) {
    guardedReporting(incentive, [&] { VelkoraSDK::getIncentive(cart(with), pageType(page_type)); });
}

// ---- Records --------------------------------------------------------------------------------

velkora_configurations* velkora_configurations_create(const char* with, const char* client_id,
                                                      const char* temp_client_id, const char* retailer_visitor,
                                                      bool is_preproduction, const char* const* attribute_keys,
                                                      const char* const* attribute_values, size_t attribute_count,
                                                      const char* const* traffic_sources,
                                                      size_t traffic_source_count) {
    // Returns NULL if building the record throws; the caller owns a non-null result and frees it
    // with velkora_configurations_free.
    return guardedOr<velkora_configurations*>(nullptr, [&] {
        return new velkora_configurations{VelkoraConfigurations(
            text(with), optionalText(client_id), optionalText(temp_client_id), optionalText(retailer_visitor),
            is_preproduction, optionalDictionary(attribute_keys, attribute_values, attribute_count),
            optionalList(traffic_sources, traffic_source_count))};
    });
}

// Deleting NULL does nothing, so freeing a failed create is allowed.
void velkora_configurations_free(velkora_configurations* configurations) { delete configurations; }

velkora_cart* velkora_cart_create(const char* cart_id, const velkora_product* const* items, size_t item_count,
                                  double total, double subtotal, int32_t quantity) {
    // Each product is copied into the cart, so the product handles may be freed right after this
    // call.
    return guardedOr<velkora_cart*>(nullptr, [&] {
        return new velkora_cart{VelkoraCart(text(cart_id), products(items, item_count), total, subtotal, quantity)};
    });
}

// Same as velkora_cart_create, but passes discount_value as an extra constructor argument.
velkora_cart* velkora_cart_create_with_discount(const char* cart_id, const velkora_product* const* items,
                                                size_t item_count, double total, double subtotal, int32_t quantity,
                                                double discount_value) {
    return guardedOr<velkora_cart*>(nullptr, [&] {
        return new velkora_cart{
            VelkoraCart(text(cart_id), products(items, item_count), total, subtotal, quantity, discount_value)};
    });
}

void velkora_cart_free(velkora_cart* cart) { delete cart; }

// Null sku, product_id or brand become empty strings. A null categories array gives no categories,
// while a null attribute_keys array means no attributes at all.
velkora_product* velkora_product_create(const char* sku, const char* product_id, double price, double list_price,
                                        const char* brand, const char* const* categories, size_t category_count,
                                        const char* const* attribute_keys, const char* const* attribute_values,
                                        size_t attribute_count, int32_t quantity) {
    // The handle's constructor also indexes the attributes, so it is built inside the guard as
    // well.
    return guardedOr<velkora_product*>(nullptr, [&] {
        return new velkora_product(VelkoraProduct(text(sku), text(product_id), price, list_price, text(brand),
                                                  list(categories, category_count),
                                                  optionalDictionary(attribute_keys, attribute_values, attribute_count),
                                                  quantity));
    });
}

// Handles obtained from a reply's item accessors are owned by that reply and are not freed with
// this.
void velkora_product_free(velkora_product* product) { delete product; }

const char* velkora_product_sku(const velkora_product* product) {
    // The returned text points into the record and stays valid until the handle is freed. A null
    // handle gives "", never NULL.
    return product != nullptr ? product->value.sku().c_str() : "";
}

const char* velkora_product_product_id(const velkora_product* product) {
    return product != nullptr ? product->value.productId().c_str() : "";
}

double velkora_product_price(const velkora_product* product) {
    return product != nullptr ? product->value.price() : 0;
}

double velkora_product_list_price(const velkora_product* product) {
    return product != nullptr ? product->value.listPrice() : 0;
}

const char* velkora_product_brand(const velkora_product* product) {
    return product != nullptr ? product->value.brand().c_str() : "";
}

size_t velkora_product_category_count(const velkora_product* product) {
    return product != nullptr ? product->value.categories().size() : 0;
}

// Returns a pointer into the record's own categories, so it is valid for as long as the handle is.
const char* velkora_product_category(const velkora_product* product, size_t index) {
    // An index past the end gives NULL, the same as a null handle.
    if (product == nullptr || index >= product->value.categories().size()) return nullptr;
    return product->value.categories()[index].c_str();
}

// Tells an absent map from an empty one, which both report a count of 0.
bool velkora_product_has_attributes(const velkora_product* product) {
    return product != nullptr && product->value.attributes().has_value();
}

// Counts the index built at creation, which lists the entries in key order; index i of key and
// value refers to the same pair.
size_t velkora_product_attribute_count(const velkora_product* product) {
    return product != nullptr ? product->attributes.size() : 0;
}

const char* velkora_product_attribute_key(const velkora_product* product, size_t index) {
    return product != nullptr ? indexedKey(product->attributes, index) : nullptr;
}

const char* velkora_product_attribute_value(const velkora_product* product, size_t index) {
    return product != nullptr ? indexedValue(product->attributes, index) : nullptr;
}

// Looks up by name instead of by position; a missing key, a null key or an absent map all give
// NULL.
const char* velkora_product_attribute(const velkora_product* product, const char* key) {
    // The checks run before the guard, so the common null cases take no exception handling.
    if (product == nullptr || key == nullptr || !product->value.attributes()) return nullptr;
    // find on a map keyed by std::string builds a temporary string from key, which can allocate.
    // That is why the lookup runs guarded with NULL as the fallback.
    return guardedOr<const char*>(nullptr, [&]() -> const char* {
        const auto& attributes = *product->value.attributes();
        auto found = attributes.find(key);
        return found != attributes.end() ? found->second.c_str() : nullptr;
    });
}

int32_t velkora_product_quantity(const velkora_product* product) {
    return product != nullptr ? product->value.quantity() : 0;
}

// ---- Errors ---------------------------------------------------------------------------------

const char* velkora_error_domain(const velkora_error* error) {
    // A null error gives "" for the domain and 0 for the code.
    return error != nullptr ? error->value.domain().c_str() : "";
}

int64_t velkora_error_code(const velkora_error* error) { return error != nullptr ? error->value.code() : 0; }

// This is the text made once in the handle's constructor, so repeated calls return the same
// pointer.
const char* velkora_error_localized_description(const velkora_error* error) {
    return error != nullptr ? error->localizedDescription.c_str() : "";
}

// A null error, a null key or a missing key all give NULL. The lookup runs guarded because it can
// throw.
const char* velkora_error_user_info_value(const velkora_error* error, const char* key) {
    if (error == nullptr || key == nullptr) return nullptr;
    return guardedOr<const char*>(nullptr, [&]() -> const char* {
        const auto& userInfo = error->value.userInfo();
        auto found = userInfo.find(key);
        return found != userInfo.end() ? found->second.c_str() : nullptr;
    });
}

// Adds a reference so the error can outlive the callback that received it; retaining NULL returns
// NULL.
const velkora_error* velkora_error_retain(const velkora_error* error) { return capi::retainHandle(error); }

// Each retain needs one release; the last release frees the handle, and releasing NULL does
// nothing.
void velkora_error_release(const velkora_error* error) { capi::releaseHandle(error); }

// ---- Incentive reply ------------------------------------------------------------------------

const velkora_incentive_response* velkora_incentive_response_from_json(const char* json_text) {
    // NULL input gives NULL before anything is parsed.
    if (json_text == nullptr) return nullptr;
    return guardedOr<const velkora_incentive_response*>(nullptr, [&]() -> const velkora_incentive_response* {
        // Unparseable text gives an empty result, which becomes NULL below, not an error handle.
        auto response = VelkoraIncentiveResponse::fromJSON(json_text);
        // The new handle starts with one reference, owned by the caller and given back with
        // velkora_incentive_response_release.
        return response ? new velkora_incentive_response(std::move(response)) : nullptr;
    });
}

// A handle given to a callback stays usable after it returns only if it was retained here.
const velkora_incentive_response* velkora_incentive_response_retain(const velkora_incentive_response* response) {
    return capi::retainHandle(response);
}

void velkora_incentive_response_release(const velkora_incentive_response* response) {
    capi::releaseHandle(response);
}

// Points at the tier copied once in the handle's constructor, so it is valid while the response
// handle is.
const velkora_tier* velkora_incentive_response_current_tier(const velkora_incentive_response* response) {
    return response != nullptr && response->currentTier ? &*response->currentTier : nullptr;
}

const velkora_tier* velkora_incentive_response_next_tier(const velkora_incentive_response* response) {
    return response != nullptr && response->nextTier ? &*response->nextTier : nullptr;
}

// Passes the stored number through unchanged, or 0 for a null handle or one without a reply.
int64_t velkora_incentive_response_expiration_date(const velkora_incentive_response* response) {
    return response != nullptr && response->value ? response->value->expirationDate() : 0;
}

int32_t velkora_incentive_response_incentive_id(const velkora_incentive_response* response) {
    return response != nullptr && response->value ? response->value->incentiveId() : 0;
}

// Tells an absent list from an empty one; the count below is 0 in both cases.
bool velkora_incentive_response_has_cart_eligible_items(const velkora_incentive_response* response) {
    return response != nullptr && response->value && response->value->cartEligibleItems().has_value();
}

// Counts the product handles built at creation, which mirror the reply's list in order.
size_t velkora_incentive_response_cart_eligible_item_count(const velkora_incentive_response* response) {
    return response != nullptr ? response->cartEligibleItems.size() : 0;
}

// Returns a handle owned by the response: the caller must not free it, and it stays valid until
// the response's last reference is released.
const velkora_product* velkora_incentive_response_cart_eligible_item(const velkora_incentive_response* response,
                                                                     size_t index) {
    return response != nullptr ? at(response->cartEligibleItems, index) : nullptr;
}

bool velkora_incentive_response_has_page_eligible_items(const velkora_incentive_response* response) {
    return response != nullptr && response->value && response->value->pageEligibleItems().has_value();
}

size_t velkora_incentive_response_page_eligible_item_count(const velkora_incentive_response* response) {
    return response != nullptr ? response->pageEligibleItems.size() : 0;
}

const velkora_product* velkora_incentive_response_page_eligible_item(const velkora_incentive_response* response,
                                                                     size_t index) {
    return response != nullptr ? at(response->pageEligibleItems, index) : nullptr;
}

bool velkora_tier_is_first_tier(const velkora_tier* tier) { return tier != nullptr && tier->value.isFirstTier(); }

bool velkora_tier_is_last_tier(const velkora_tier* tier) { return tier != nullptr && tier->value.isLastTier(); }

int64_t velkora_tier_index(const velkora_tier* tier) { return tier != nullptr ? tier->value.index() : 0; }

int32_t velkora_tier_threshold(const velkora_tier* tier) { return tier != nullptr ? tier->value.threshold() : 0; }

int32_t velkora_tier_previous_threshold(const velkora_tier* tier) {
    return tier != nullptr ? tier->value.previousThreshold() : 0;
}

int32_t velkora_tier_max_value(const velkora_tier* tier) { return tier != nullptr ? tier->value.maxValue() : 0; }

int32_t velkora_tier_min_value(const velkora_tier* tier) { return tier != nullptr ? tier->value.minValue() : 0; }

const char* velkora_tier_id(const velkora_tier* tier) { return tier != nullptr ? tier->value.id().c_str() : ""; }

bool velkora_tier_has_metadata(const velkora_tier* tier) {
    return tier != nullptr && tier->value.metadata().has_value();
}

size_t velkora_tier_metadata_count(const velkora_tier* tier) { return tier != nullptr ? tier->metadata.size() : 0; }

const char* velkora_tier_metadata_key(const velkora_tier* tier, size_t index) {
    return tier != nullptr ? indexedKey(tier->metadata, index) : nullptr;
}

const char* velkora_tier_metadata_value(const velkora_tier* tier, size_t index) {
    return tier != nullptr ? indexedValue(tier->metadata, index) : nullptr;
}

int32_t velkora_tier_discount_value(const velkora_tier* tier) {
    return tier != nullptr ? tier->value.discountResult().value() : 0;
}

// With a null tier this returns VELKORA_DISCOUNT_UNKNOWN_KIND instead of 0.
int64_t velkora_tier_discount_type(const velkora_tier* tier) {
    if (tier == nullptr) return VELKORA_DISCOUNT_UNKNOWN_KIND;
    // The kind is converted to its raw value, the number C compares with.
    return VelkoraIncentiveResult::rawValue(tier->value.discountResult().type());
}

// ---- Track reply ----------------------------------------------------------------------------

const velkora_track_response* velkora_track_response_from_json(const char* json_text) {
    // NULL input gives NULL, as for the incentive reply.
    if (json_text == nullptr) return nullptr;
    return guardedOr<const velkora_track_response*>(nullptr, [&]() -> const velkora_track_response* {
        // A failed parse gives NULL, not an error handle.
        auto response = VelkoraTrackResponse::fromJSON(json_text);
        if (!response) return nullptr;
        // The parsed reply is copied into shared storage so the handle can hold it the same way as
        // replies delivered to callbacks.
        return new velkora_track_response(std::make_shared<const VelkoraTrackResponse>(*response));
    });
}

const velkora_track_response* velkora_track_response_retain(const velkora_track_response* response) {
    return capi::retainHandle(response);
}

void velkora_track_response_release(const velkora_track_response* response) { capi::releaseHandle(response); }

// A null handle, or one without a reply, gives VELKORA_TRACK_STATUS_0.
int64_t velkora_track_response_status(const velkora_track_response* response) {
    if (response == nullptr || !response->value) return VELKORA_TRACK_STATUS_0;
    return static_cast<int64_t>(response->value->status());
}

// ---- Settings -------------------------------------------------------------------------------

void velkora_settings_set_storage_directory(const char* path) {
    // A null path sets the empty string. The other text setters below follow the same rule, each
    // changing one field under the shared settings mutex.
    guarded([&] { changeSettings([&](VelkoraSettings& s) { s.storageDirectory = text(path); }); });
}

void velkora_settings_set_ca_file(const char* path) {
    guarded([&] { changeSettings([&](VelkoraSettings& s) { s.caFile = text(path); }); });
}

void velkora_settings_set_default_server(const char* host) {
    guarded([&] { changeSettings([&](VelkoraSettings& s) { s.defaultServer = text(host); }); });
}

void velkora_settings_set_preproduction_server(const char* host) {
    guarded([&] { changeSettings([&](VelkoraSettings& s) { s.preproductionServer = text(host); }); });
}

void velkora_settings_set_default_tracking_server(const char* host) {
    guarded([&] { changeSettings([&](VelkoraSettings& s) { s.defaultTrackingServer = text(host); }); });
}

void velkora_settings_set_tolvermark(const char* host) {
    guarded([&] { changeSettings([&](VelkoraSettings& s) { s.tolvermark = text(host); }); });
}

void velkora_settings_set_reachability_probe_url(const char* url) {
    guarded([&] { changeSettings([&](VelkoraSettings& s) { s.reachabilityProbeURL = text(url); }); });
}

// NaN, infinities, zero and negatives are refused before any lock is taken. For example, 0.5 goes
// on to be stored, while -1 or INFINITY return false and leave the settings unchanged.
bool velkora_settings_set_request_time_limit(double seconds) {
    // isfinite also rejects NaN, which would otherwise pass the <= 0 test because every comparison
    // with NaN is false.
    if (!std::isfinite(seconds) || seconds <= 0) return false;
    return guardedOr(false, [&] {
        return changeSettings([&](VelkoraSettings& s) { s.requestTimeLimitSeconds = seconds; });
    });
}

// Zero is refused and returns false. Any other value is stored if set accepts it, and false comes
// back when the change throws.
bool velkora_settings_set_maximum_reply_bytes(uint64_t bytes) {
    if (bytes == 0) return false;
    return guardedOr(false, [&] {
        return changeSettings([&](VelkoraSettings& s) { s.maximumReplyBytes = bytes; });
    });
}

}  // extern "C"
