/*
 * velkora.h: the library's C interface, for C programs and for any language that calls C.
 *
 * Same operations as the C++ facade (VelkoraSDK), the same records and the same delegate,
 * with plain C types. Compiles as C99 or later and as C++.
 *
 * Texts are UTF-8, NUL-terminated. Lists are an array of texts plus a count; dictionaries are
 * two parallel arrays (keys and values) plus a count.
 *
 * NULL arguments:
 *   - A NULL text or list where the argument is optional means "absent".
 *   - A NULL text, list or dictionary where the argument is required is taken as the empty
 *     text, list or dictionary. A NULL entry inside an array is the empty text.
 *   - A dictionary is absent (or empty, where required) when its keys array is NULL; when
 *     only the values array is NULL every value is the empty text. With a repeated key the
 *     last entry wins.
 *   - A NULL cart is the empty cart (empty id, no items, zero amounts, no discount); a NULL
 *     product, here or inside a cart's items, is the empty product (empty texts, zero
 *     amounts, no categories, no attributes, quantity 0).
 *   - A NULL configuration makes velkora_configure and velkora_configure_with_delegate do
 *     nothing at all: there is no empty configuration to stand in for it.
 *   - Accessors given a NULL handle return the empty text, 0, false or NULL; the one exception
 *     is velkora_tier_discount_type, which returns VELKORA_DISCOUNT_UNKNOWN_KIND (0 is a kind).
 *
 * Ownership:
 *   - The library copies everything it is given (texts, arrays, records, the delegate
 *     struct); the caller may free or reuse its arguments as soon as a call returns.
 *   - The caller frees every handle it creates, with the matching function: _create with
 *     _free, _from_json with _release. Records passed to a call may be freed right after it.
 *     Every _free and _release accepts NULL.
 *   - Handles passed to a delegate callback belong to the library and are valid only during
 *     the callback. To keep one longer, take a reference with its _retain function (which
 *     returns the same handle) and give it back with _release, once per _retain.
 *   - Texts and handles returned by accessors (tiers, eligible products, categories, ...)
 *     live as long as the handle they come from. Never free them.
 *   - Retained replies and errors are immutable and may be read and released on any thread.
 *
 * Threads and errors: every call returns at once and never fails toward the caller; results
 * and failures reach the delegate. No C++ exception ever leaves this interface.
 */
#ifndef VELKORA_VELKORA_H
#define VELKORA_VELKORA_H

#include <velkora/VelkoraExport.h>

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Opaque handles ------------------------------------------------------------------- */

typedef struct velkora_configurations velkora_configurations;
typedef struct velkora_cart velkora_cart;
typedef struct velkora_product velkora_product;
typedef struct velkora_error velkora_error;
typedef struct velkora_incentive_response velkora_incentive_response;
typedef struct velkora_tier velkora_tier;
typedef struct velkora_track_response velkora_track_response;

/* ---- Constants ------------------------------------------------------------------------ */

/* The library's version number, 6.0 (VelkoraVersionNumber). */
VELKORA_EXPORT double velkora_version_number(void);
/* The library's version identification text (VelkoraVersionString): it names the library and
 * its project version and ends with a line feed. Static; never release it. */
VELKORA_EXPORT const char* velkora_version_string(void);

/* Page kinds: the values that track and incentive calls take as `int64_t`. 3 names no kind.
 * A value without a kind is passed on as it is; the call then reports error code
 * VELKORA_ERROR_UNKNOWN in VELKORA_ERROR_DOMAIN to the delegate and sends nothing. */
enum {
    VELKORA_PAGE_TYPE_HOME_PAGE = 0,
    VELKORA_PAGE_TYPE_LISTING_PAGE = 1,
    VELKORA_PAGE_TYPE_PRODUCT_PAGE = 2,
    VELKORA_PAGE_TYPE_CART_PAGE = 4,
    VELKORA_PAGE_TYPE_SEARCH_PAGE = 5,
    VELKORA_PAGE_TYPE_REGISTRATION_PAGE = 6,
    VELKORA_PAGE_TYPE_PAYMENT_PAGE = 7,
    VELKORA_PAGE_TYPE_CONFIRMATION_PAGE = 8,
    VELKORA_PAGE_TYPE_QUICK_VIEW = 9,
    VELKORA_PAGE_TYPE_PRODUCT_SET_PAGE = 10,
    VELKORA_PAGE_TYPE_PRODUCT_SET_QUICK_VIEW = 11,
    VELKORA_PAGE_TYPE_CATEGORY_PAGE = 12,
    VELKORA_PAGE_TYPE_SUBCATEGORY_PAGE = 13
};

/* Error domains: every domain an error given to a delegate can have (velkora_error_domain),
 * with its codes (velkora_error_code). The README's table of errors says when each happens and
 * whether trying again later can help. Codes are named after their domain (VELKORA_URL_ERROR_
 * for VELKORA_URL_ERROR_DOMAIN), except the older VELKORA_ERROR_FORKED_CHILD. */

/* The errors the library makes itself, with the kind's own message: a call made while the
 * library is not configured (VELKORA_ERROR_NOT_CONFIGURED) and a page kind without a case
 * (VELKORA_ERROR_UNKNOWN). Nothing is sent for either. The other codes are not reported. */
#define VELKORA_ERROR_DOMAIN "VelkoraErrorDomain"

/* Codes of the errors in VELKORA_ERROR_DOMAIN. */
enum {
    VELKORA_ERROR_UNKNOWN = 4900,
    VELKORA_ERROR_NO_DATA = 4901,
    VELKORA_ERROR_NOT_CONFIGURED = 4902,
    VELKORA_ERROR_PARSE_FAILURE = 4903,
    VELKORA_ERROR_CONNECTION = 4904,
    VELKORA_ERROR_OPERATION_CANCELED = 4905,
    VELKORA_ERROR_CONTROL_USER = 4906
};

/* The same kinds when one ends an exchange, not converted: the code is the kind's position and
 * the description the generic one. Reported: VELKORA_ERRORS_PARSE_FAILURE (a 2xx reply the
 * library cannot decode), VELKORA_ERRORS_CONNECTION (the reachability probe's host did not
 * resolve; nothing was sent) and VELKORA_ERRORS_CONTROL_USER (velkora_get_incentive for a
 * shopper in the control group). VELKORA_ERRORS_OPERATION_CANCELED comes only from a cancelled
 * call, and the library cancels none; the other codes are not reported. */
#define VELKORA_ERRORS_DOMAIN "Velkora.VelkoraErrors"
enum {
    VELKORA_ERRORS_UNKNOWN_ERROR = 0,
    VELKORA_ERRORS_NO_DATA = 1,
    VELKORA_ERRORS_NOT_CONFIGURED = 2,
    VELKORA_ERRORS_PARSE_FAILURE = 3,
    VELKORA_ERRORS_CONNECTION = 4,
    VELKORA_ERRORS_OPERATION_CANCELED = 5,
    VELKORA_ERRORS_CONTROL_USER = 6
};

/* Transport failures: the request got no HTTP response, or lost it. */
#define VELKORA_URL_ERROR_DOMAIN "NSURLErrorDomain"
enum {
    VELKORA_URL_ERROR_UNKNOWN = -1,
    VELKORA_URL_ERROR_CANCELLED = -999,
    VELKORA_URL_ERROR_BAD_URL = -1000,
    VELKORA_URL_ERROR_TIMED_OUT = -1001,
    VELKORA_URL_ERROR_UNSUPPORTED_URL = -1002,
    VELKORA_URL_ERROR_CANNOT_FIND_HOST = -1003,
    VELKORA_URL_ERROR_CANNOT_CONNECT_TO_HOST = -1004,
    VELKORA_URL_ERROR_NETWORK_CONNECTION_LOST = -1005,
    VELKORA_URL_ERROR_NOT_CONNECTED_TO_INTERNET = -1009,
    VELKORA_URL_ERROR_BAD_SERVER_RESPONSE = -1011,
    VELKORA_URL_ERROR_DATA_LENGTH_EXCEEDS_MAXIMUM = -1103, /* past velkora_settings_set_maximum_reply_bytes */
    VELKORA_URL_ERROR_SECURE_CONNECTION_FAILED = -1200,
    VELKORA_URL_ERROR_SERVER_CERTIFICATE_UNTRUSTED = -1202
};

/* A reply whose HTTP status is outside 200-299. The code is that status. */
#define VELKORA_HTTP_STATUS_ERROR_DOMAIN "Velkora.HTTPStatusError"

/* The operation framework's own errors. The one a delegate receives is
 * VELKORA_OPERATION_ERROR_REQUIREMENT_NOT_SATISFIED: the call's record cannot be written (an
 * amount that is not finite or beyond 64 bits, a text that is not UTF-8), so nothing was sent.
 * VELKORA_OPERATION_ERROR_UNKNOWN is a step that failed without saying why. The others wrap
 * the error of another step, and the library reports that error instead. */
#define VELKORA_OPERATION_ERROR_DOMAIN "Velkora.OperationError"
enum {
    VELKORA_OPERATION_ERROR_REQUIREMENT_NOT_SATISFIED = 0,
    VELKORA_OPERATION_ERROR_UNKNOWN = 1,
    VELKORA_OPERATION_ERROR_FAILED_DEPENDENCY = 2,
    VELKORA_OPERATION_ERROR_CANCELLED_DEPENDENCY = 3,
    VELKORA_OPERATION_ERROR_FAILED_DEPENDENCIES = 4,
    VELKORA_OPERATION_ERROR_CANCELLED_DEPENDENCIES = 5,
    VELKORA_OPERATION_ERROR_CANCELLED_PARENT = 6
};

/* The HTTP client could not make a request from what it was given, and sent nothing. A
 * delegate receives VELKORA_HTTP_CLIENT_ERROR_INVALID_HEADER_FIELD when the app's main bundle
 * information in the settings holds a line break or NUL (it goes into the User-Agent field). */
#define VELKORA_HTTP_CLIENT_ERROR_DOMAIN "VelkoraPlatform.HTTPClientError"
enum {
    VELKORA_HTTP_CLIENT_ERROR_PARAMETER_ENCODING_FAILED = 1,
    VELKORA_HTTP_CLIENT_ERROR_INVALID_HEADER_FIELD = 2
};

/* The error of every track call and velkora_get_incentive in a forked child: the library runs
 * in the process where it was first used, and a child made by fork() after that has none of its
 * threads. There each of those calls reports this error (domain, code) to the delegate at once,
 * on the calling thread, and sends nothing; velkora_set_delegate and the delegate given to
 * velkora_configure_with_delegate choose where the errors go; configurations and setters are
 * ignored. The parent goes on as before; its queued work and reports stay its own. A child that
 * needs the library starts a new program (exec). */
#define VELKORA_FORKED_CHILD_ERROR_DOMAIN "Velkora.ForkedChildError"
enum { VELKORA_ERROR_FORKED_CHILD = 1 };

/* Kinds of discount of an incentive tier (velkora_tier_discount_type). */
enum {
    VELKORA_DISCOUNT_KIND_0 = 0,
    VELKORA_DISCOUNT_KIND_1 = 1,
    VELKORA_DISCOUNT_UNKNOWN_KIND = 397265
};

/* Statuses of a track reply (velkora_track_response_status). */
enum {
    VELKORA_TRACK_STATUS_0 = 0,
    VELKORA_TRACK_STATUS_1 = 1
};

/* ---- Delegate ------------------------------------------------------------------------- */

/* Each report carries exactly one of `response` and `error`; the other is NULL. */
typedef void (*velkora_track_result_callback)(void* context, const velkora_track_response* response,
                                              const velkora_error* error);
typedef void (*velkora_incentive_result_callback)(void* context, const velkora_incentive_response* response,
                                                  const velkora_error* error);

/* The app's delegate. A NULL callback is a callback not implemented: its results are dropped.
 * The library copies the struct.
 *
 * Threads: the not-configured and bad-input errors arrive on the calling thread before the call
 * returns. Every other result arrives on a thread of the library's report executor, which runs
 * callbacks only and starts another thread when all of its threads are in callbacks (up to 64),
 * so a slow callback delays no other report and no exchange. Callbacks may run at the same time
 * as each other, in any order across calls; the tier-reached refusal that an incentive reply
 * brings arrives before that incentive's report, on the same thread. A callback may call this interface again, replace
 * the delegate, and wait for the report of a call it made.
 *
 * `context` is passed to the callbacks untouched; keep it valid while the delegate is set.
 * velkora_set_delegate, velkora_configure and velkora_configure_with_delegate replace the
 * delegate and return only once the replaced delegate's callbacks running on other threads
 * have returned (callbacks that are themselves inside one of these calls excepted); after that
 * it is never called again and its context may be freed. So do not hold a lock that your
 * callbacks take while making these calls. */
typedef struct velkora_delegate {
    void* context;
    velkora_track_result_callback track_result;
    velkora_incentive_result_callback get_incentive_result;
} velkora_delegate;

/* ---- Facade --------------------------------------------------------------------------- */

/* Sets the delegate; NULL clears it. */
VELKORA_EXPORT void velkora_set_delegate(const velkora_delegate* with);

/* Setters of the current configuration; ignored before the first configure call. */
/* `client_id` is required: NULL is the empty client id, which is still a client id. It sets the
 * temporary client id instead when `is_temp_client_id` is true. */
VELKORA_EXPORT void velkora_set_client_id(const char* client_id, bool is_temp_client_id);
/* The dictionary is required: NULL keys are the empty dictionary, NULL values empty texts. */
VELKORA_EXPORT void velkora_set_attributes(const char* const* attribute_keys, const char* const* attribute_values,
                            size_t attribute_count);
/* The list is required: NULL is the empty list. An empty list is still a list of traffic
 * sources, so with a client id or temporary client id it makes the library configured. */
VELKORA_EXPORT void velkora_set_traffic_sources(const char* const* traffic_sources, size_t traffic_source_count);

/* Configures the library and clears the delegate. */
VELKORA_EXPORT void velkora_configure(const velkora_configurations* with);
/* Configures the library and sets the delegate (NULL clears it). */
VELKORA_EXPORT void velkora_configure_with_delegate(const velkora_configurations* with, const velkora_delegate* and_);

/* Track calls. `cart` and `product` are required: NULL is the empty cart or product. The
 * referrer, page referrer, coupon code, tracking id and applied coupons are optional: NULL is
 * absent, which is not the same as the empty text or list. */
VELKORA_EXPORT void velkora_track_page_view(int64_t page_view, const velkora_cart* cart, const char* referrer,
                             const char* page_referrer, const char* coupon_code, bool has_displayed_velkora_incentive);
VELKORA_EXPORT void velkora_track_minimize_view(int64_t page_view, const velkora_cart* cart, const char* coupon_code);
VELKORA_EXPORT void velkora_track_maximize_view(int64_t page_view, const velkora_cart* cart, const char* coupon_code);
VELKORA_EXPORT void velkora_track_copy_coupon(int64_t page_view, const velkora_cart* cart, const char* coupon_code);
VELKORA_EXPORT void velkora_track_insert_coupon_to_cart(int64_t page_view, const velkora_cart* cart, const char* coupon_code);
VELKORA_EXPORT void velkora_track_item_added_to_cart(int64_t page_view, const velkora_cart* cart, const velkora_product* product);
VELKORA_EXPORT void velkora_track_item_removed_from_cart(int64_t page_view, const velkora_cart* cart,
                                          const velkora_product* product);
VELKORA_EXPORT void velkora_track_completed_purchase(int64_t page_view, const velkora_cart* cart, const char* tracking_id,
                                      const char* coupon_code, const char* const* applied_coupons,
                                      size_t applied_coupon_count, double cart_discount_value_of_velkora,
                                      bool has_added_other_incentive_types);
VELKORA_EXPORT void velkora_track_clear_cart(int64_t page_view, const velkora_cart* cart, const char* coupon_code);

/* Asks for the incentive that applies to the cart; the result reaches get_incentive_result.
 * `with` is required: NULL is the empty cart. */
VELKORA_EXPORT void velkora_get_incentive(const velkora_cart* with, int64_t page_type);

/* ---- Records -------------------------------------------------------------------------- */

/* `with` (the retailer's account id) is required; the client id, temporary client id, visitor
 * id, attributes and traffic sources are optional. Returns NULL only when out of memory. */
VELKORA_EXPORT velkora_configurations* velkora_configurations_create(const char* with, const char* client_id,
                                                      const char* temp_client_id, const char* retailer_visitor,
                                                      bool is_preproduction, const char* const* attribute_keys,
                                                      const char* const* attribute_values, size_t attribute_count,
                                                      const char* const* traffic_sources,
                                                      size_t traffic_source_count);
VELKORA_EXPORT void velkora_configurations_free(velkora_configurations* configurations);

/* The cart copies its items: free the products whenever you like. The cart id and the items
 * are required: a NULL id is the empty text, NULL items no items, a NULL item the empty
 * product. velkora_cart_create gives a cart without a discount value. */
VELKORA_EXPORT velkora_cart* velkora_cart_create(const char* cart_id, const velkora_product* const* items, size_t item_count,
                                  double total, double subtotal, int32_t quantity);
VELKORA_EXPORT velkora_cart* velkora_cart_create_with_discount(const char* cart_id, const velkora_product* const* items,
                                                size_t item_count, double total, double subtotal, int32_t quantity,
                                                double discount_value);
VELKORA_EXPORT void velkora_cart_free(velkora_cart* cart);

/* Every text, list and dictionary is required except the attributes. */
VELKORA_EXPORT velkora_product* velkora_product_create(const char* sku, const char* product_id, double price, double list_price,
                                        const char* brand, const char* const* categories, size_t category_count,
                                        const char* const* attribute_keys, const char* const* attribute_values,
                                        size_t attribute_count, int32_t quantity);
VELKORA_EXPORT void velkora_product_free(velkora_product* product);

/* Product fields, for products you made and for the eligible products of an incentive reply. */
VELKORA_EXPORT const char* velkora_product_sku(const velkora_product* product);
VELKORA_EXPORT const char* velkora_product_product_id(const velkora_product* product);
VELKORA_EXPORT double velkora_product_price(const velkora_product* product);
VELKORA_EXPORT double velkora_product_list_price(const velkora_product* product);
VELKORA_EXPORT const char* velkora_product_brand(const velkora_product* product);
VELKORA_EXPORT size_t velkora_product_category_count(const velkora_product* product);
/* NULL when `index` is out of range. */
VELKORA_EXPORT const char* velkora_product_category(const velkora_product* product, size_t index);
/* False when the product has no attributes (as opposed to an empty set of them). */
VELKORA_EXPORT bool velkora_product_has_attributes(const velkora_product* product);
VELKORA_EXPORT size_t velkora_product_attribute_count(const velkora_product* product);
/* Attributes in key order; NULL when `index` is out of range. */
VELKORA_EXPORT const char* velkora_product_attribute_key(const velkora_product* product, size_t index);
VELKORA_EXPORT const char* velkora_product_attribute_value(const velkora_product* product, size_t index);
/* The value under `key`, or NULL when there is none. */
VELKORA_EXPORT const char* velkora_product_attribute(const velkora_product* product, const char* key);
VELKORA_EXPORT int32_t velkora_product_quantity(const velkora_product* product);

/* ---- Errors --------------------------------------------------------------------------- */

VELKORA_EXPORT const char* velkora_error_domain(const velkora_error* error);
VELKORA_EXPORT int64_t velkora_error_code(const velkora_error* error);
VELKORA_EXPORT const char* velkora_error_localized_description(const velkora_error* error);
/* The user-info text under `key`, or NULL when there is none. */
VELKORA_EXPORT const char* velkora_error_user_info_value(const velkora_error* error, const char* key);
VELKORA_EXPORT const velkora_error* velkora_error_retain(const velkora_error* error);
VELKORA_EXPORT void velkora_error_release(const velkora_error* error);

/* ---- Incentive reply ------------------------------------------------------------------ */

/* A reply decoded from JSON text by the library's own rules, for instance to try out a
 * callback with a canned reply; NULL when the text is not a valid reply. Release it. */
VELKORA_EXPORT const velkora_incentive_response* velkora_incentive_response_from_json(const char* json_text);
VELKORA_EXPORT const velkora_incentive_response* velkora_incentive_response_retain(const velkora_incentive_response* response);
VELKORA_EXPORT void velkora_incentive_response_release(const velkora_incentive_response* response);

/* The tier reached and the next one; NULL when the reply has none. */
VELKORA_EXPORT const velkora_tier* velkora_incentive_response_current_tier(const velkora_incentive_response* response);
VELKORA_EXPORT const velkora_tier* velkora_incentive_response_next_tier(const velkora_incentive_response* response);
VELKORA_EXPORT int64_t velkora_incentive_response_expiration_date(const velkora_incentive_response* response);
VELKORA_EXPORT int32_t velkora_incentive_response_incentive_id(const velkora_incentive_response* response);
/* Eligible products of the cart and of the page. `has_` is false when the reply had no list. */
VELKORA_EXPORT bool velkora_incentive_response_has_cart_eligible_items(const velkora_incentive_response* response);
VELKORA_EXPORT size_t velkora_incentive_response_cart_eligible_item_count(const velkora_incentive_response* response);
VELKORA_EXPORT const velkora_product* velkora_incentive_response_cart_eligible_item(const velkora_incentive_response* response,
                                                                     size_t index);
VELKORA_EXPORT bool velkora_incentive_response_has_page_eligible_items(const velkora_incentive_response* response);
VELKORA_EXPORT size_t velkora_incentive_response_page_eligible_item_count(const velkora_incentive_response* response);
VELKORA_EXPORT const velkora_product* velkora_incentive_response_page_eligible_item(const velkora_incentive_response* response,
                                                                     size_t index);

VELKORA_EXPORT bool velkora_tier_is_first_tier(const velkora_tier* tier);
VELKORA_EXPORT bool velkora_tier_is_last_tier(const velkora_tier* tier);
/* The tier's position; a higher index is a better tier. */
VELKORA_EXPORT int64_t velkora_tier_index(const velkora_tier* tier);
VELKORA_EXPORT int32_t velkora_tier_threshold(const velkora_tier* tier);
VELKORA_EXPORT int32_t velkora_tier_previous_threshold(const velkora_tier* tier);
VELKORA_EXPORT int32_t velkora_tier_max_value(const velkora_tier* tier);
VELKORA_EXPORT int32_t velkora_tier_min_value(const velkora_tier* tier);
VELKORA_EXPORT const char* velkora_tier_id(const velkora_tier* tier);
VELKORA_EXPORT bool velkora_tier_has_metadata(const velkora_tier* tier);
VELKORA_EXPORT size_t velkora_tier_metadata_count(const velkora_tier* tier);
/* Metadata in key order; NULL when `index` is out of range. */
VELKORA_EXPORT const char* velkora_tier_metadata_key(const velkora_tier* tier, size_t index);
VELKORA_EXPORT const char* velkora_tier_metadata_value(const velkora_tier* tier, size_t index);
/* The tier's discount: its value and its kind (VELKORA_DISCOUNT_...). */
VELKORA_EXPORT int32_t velkora_tier_discount_value(const velkora_tier* tier);
VELKORA_EXPORT int64_t velkora_tier_discount_type(const velkora_tier* tier);

/* ---- Track reply ---------------------------------------------------------------------- */

/* A reply from JSON text; NULL when the text is not JSON. Release it. */
VELKORA_EXPORT const velkora_track_response* velkora_track_response_from_json(const char* json_text);
VELKORA_EXPORT const velkora_track_response* velkora_track_response_retain(const velkora_track_response* response);
VELKORA_EXPORT void velkora_track_response_release(const velkora_track_response* response);
/* VELKORA_TRACK_STATUS_0 or VELKORA_TRACK_STATUS_1. The service's reply is acknowledged, not
 * read: every reply the library delivers or decodes has VELKORA_TRACK_STATUS_0. */
VELKORA_EXPORT int64_t velkora_track_response_status(const velkora_track_response* response);

/* ---- Settings ------------------------------------------------------------------------- */

/* Process-wide settings; set them before the first facade call. A NULL text is the empty
 * text. Values read afterwards see the change; objects made earlier keep what they read. */

/* Folder of the stored values; empty: $XDG_DATA_HOME/velkora, else ~/.local/share/velkora.
 * Takes effect only before the library first reads its stored values. */
VELKORA_EXPORT void velkora_settings_set_storage_directory(const char* path);
/* PEM file of certificate authorities to trust instead of the system's; empty: the system's. */
VELKORA_EXPORT void velkora_settings_set_ca_file(const char* path);
/* Service hosts: a bare host name or IP literal with an optional ":port". */
VELKORA_EXPORT void velkora_settings_set_default_server(const char* host);
VELKORA_EXPORT void velkora_settings_set_preproduction_server(const char* host);
VELKORA_EXPORT void velkora_settings_set_default_tracking_server(const char* host);
VELKORA_EXPORT void velkora_settings_set_tolvermark(const char* host);
/* URL whose host is probed for reachability before every request. */
VELKORA_EXPORT void velkora_settings_set_reachability_probe_url(const char* url);
/* Time limit of one request in seconds; true when it is in force, false (and nothing changed)
 * unless finite and > 0, or when memory for the change ran out. */
VELKORA_EXPORT bool velkora_settings_set_request_time_limit(double seconds);
/* Largest reply body in bytes, counted after decoding (default 4 MiB); a larger reply fails
 * with NSURLErrorDomain -1103. True when it is in force, false (and nothing changed) when 0 or
 * when memory for the change ran out. */
VELKORA_EXPORT bool velkora_settings_set_maximum_reply_bytes(uint64_t bytes);

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* VELKORA_VELKORA_H */
