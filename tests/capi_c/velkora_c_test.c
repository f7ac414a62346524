/*
 * Drives the library through its C interface, as a C program would.
 *
 *     velkora_c_test [HOST [CA_FILE]]
 *
 * HOST (also VELKORA_C_TEST_HOST) is where every service host and the reachability probe
 * point; CA_FILE (also VELKORA_C_TEST_CA_FILE) is the authority to trust for it. Without a
 * HOST everything points at a loopback port where nothing listens, so no exchange can
 * succeed, and the checks are about what the library answers on the calling thread.
 *
 * With a HOST, the services must listen there and answer as run_with_stub_services.cpp sets
 * them up: a shopper session then runs too, each call waiting for its report.
 *
 * Prints "N passed, M failed" and exits non-zero when a test failed.
 */
#define _XOPEN_SOURCE 700

#include <velkora/velkora.h>

#include "velkora_c_session.h"

#include <dirent.h>
#include <ftw.h>
#include <math.h>
#include <pthread.h>
#include <stdbool.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

/* ---- A tiny test runner ------------------------------------------------------------ */

static int tests_passed;
static int tests_failed;
static int current_failures;

static bool check(bool ok, const char* what, const char* file, int line) {
    if (!ok) {
        ++current_failures;
        fprintf(stderr, "%s:%d: check failed: %s\n", file, line, what);
    }
    return ok;
}

static bool check_text(const char* actual, const char* expected, const char* what, const char* file, int line) {
    bool ok = actual != NULL && expected != NULL ? strcmp(actual, expected) == 0 : actual == expected;
    if (!ok) {
        ++current_failures;
        fprintf(stderr, "%s:%d: check failed: %s\n    actual:   %s\n    expected: %s\n", file, line, what,
                actual ? actual : "(null)", expected ? expected : "(null)");
    }
    return ok;
}

#define CHECK(condition) check((condition), #condition, __FILE__, __LINE__)
#define CHECK_TEXT(actual, expected) check_text((actual), (expected), #actual " == " #expected, __FILE__, __LINE__)

static void run_test(const char* name, void (*test)(void)) {
    current_failures = 0;
    test();
    if (current_failures == 0) {
        ++tests_passed;
    } else {
        ++tests_failed;
        fprintf(stderr, "FAILED: %s\n", name);
    }
}

#define RUN(test) run_test(#test, test)

/* ---- What the delegate receives ---------------------------------------------------- */

enum channel { TRACK_CHANNEL, INCENTIVE_CHANNEL };

typedef struct report {
    enum channel channel;
    bool has_response;
    bool has_error;
    char domain[64];
    int64_t code;
    char message[512];
    char described[512]; /* the user-info entry under the localized-description key */
    pthread_t thread;
    int64_t track_status; /* of a track reply, read inside the callback */
    /* An incentive reply as the accessors read it inside the callback. */
    bool has_current_tier;
    bool has_next_tier;
    int64_t tier_index;
    char tier_id[64];
    int32_t tier_threshold;
    bool tier_is_first;
    int32_t tier_discount;
    int64_t tier_discount_kind;
    int32_t incentive_id;
    int64_t expiration_date;
    bool has_cart_eligible_items;
} report;

#define MAX_REPORTS 1024

typedef struct recorder {
    pthread_mutex_t mutex;
    pthread_cond_t changed;
    report reports[MAX_REPORTS];
    size_t count;
    bool keep_next_error;                         /* retain the next error handle */
    const velkora_error* kept;                    /* ... here, released by the test */
    bool keep_next_reply;                         /* retain the next incentive reply */
    const velkora_incentive_response* kept_reply; /* ... here, released by the test */
} recorder;

static void copy_text(char* target, size_t size, const char* text) {
    snprintf(target, size, "%s", text ? text : "(null)");
}

static void read_incentive_reply(report* entry, const velkora_incentive_response* reply) {
    const velkora_tier* current = velkora_incentive_response_current_tier(reply);
    entry->has_current_tier = current != NULL;
    entry->has_next_tier = velkora_incentive_response_next_tier(reply) != NULL;
    entry->tier_index = velkora_tier_index(current);
    copy_text(entry->tier_id, sizeof entry->tier_id, velkora_tier_id(current));
    entry->tier_threshold = velkora_tier_threshold(current);
    entry->tier_is_first = velkora_tier_is_first_tier(current);
    entry->tier_discount = velkora_tier_discount_value(current);
    entry->tier_discount_kind = velkora_tier_discount_type(current);
    entry->incentive_id = velkora_incentive_response_incentive_id(reply);
    entry->expiration_date = velkora_incentive_response_expiration_date(reply);
    entry->has_cart_eligible_items = velkora_incentive_response_has_cart_eligible_items(reply);
}

static void record(recorder* r, enum channel channel, const velkora_incentive_response* incentive_reply,
                   const velkora_track_response* track_reply, const velkora_error* error) {
    pthread_mutex_lock(&r->mutex);
    if (r->count < MAX_REPORTS) {
        report* entry = &r->reports[r->count++];
        memset(entry, 0, sizeof *entry);
        entry->channel = channel;
        entry->has_response = incentive_reply != NULL || track_reply != NULL;
        entry->track_status = velkora_track_response_status(track_reply);
        read_incentive_reply(entry, incentive_reply);
        entry->has_error = error != NULL;
        copy_text(entry->domain, sizeof entry->domain, velkora_error_domain(error));
        entry->code = velkora_error_code(error);
        copy_text(entry->message, sizeof entry->message, velkora_error_localized_description(error));
        copy_text(entry->described, sizeof entry->described,
                  velkora_error_user_info_value(error, "NSLocalizedDescription"));
        entry->thread = pthread_self();
    }
    if (error != NULL && r->keep_next_error) {
        r->keep_next_error = false;
        r->kept = velkora_error_retain(error);
    }
    if (incentive_reply != NULL && r->keep_next_reply) {
        r->keep_next_reply = false;
        r->kept_reply = velkora_incentive_response_retain(incentive_reply);
    }
    pthread_cond_broadcast(&r->changed);
    pthread_mutex_unlock(&r->mutex);
}

static void on_track_result(void* context, const velkora_track_response* response, const velkora_error* error) {
    record((recorder*)context, TRACK_CHANNEL, NULL, response, error);
}

static void on_incentive_result(void* context, const velkora_incentive_response* response,
                                const velkora_error* error) {
    record((recorder*)context, INCENTIVE_CHANNEL, response, NULL, error);
}

static recorder* recorder_create(void) {
    recorder* r = calloc(1, sizeof *r);
    if (r == NULL) abort();
    pthread_mutex_init(&r->mutex, NULL);
    pthread_condattr_t attributes;
    pthread_condattr_init(&attributes);
    pthread_condattr_setclock(&attributes, CLOCK_MONOTONIC); /* waits immune to clock changes */
    pthread_cond_init(&r->changed, &attributes);
    pthread_condattr_destroy(&attributes);
    return r;
}

static void recorder_free(recorder* r) {
    velkora_error_release(r->kept);
    velkora_incentive_response_release(r->kept_reply);
    pthread_cond_destroy(&r->changed);
    pthread_mutex_destroy(&r->mutex);
    free(r);
}

#define REPORT_WAIT_SECONDS 20

/* Waits until `count` reports have arrived in all; false when the time ran out first. */
static bool wait_for_reports(recorder* r, size_t count) {
    struct timespec deadline;
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    deadline.tv_sec += REPORT_WAIT_SECONDS;
    pthread_mutex_lock(&r->mutex);
    int waited = 0;
    while (r->count < count && waited == 0) waited = pthread_cond_timedwait(&r->changed, &r->mutex, &deadline);
    bool arrived = r->count >= count;
    pthread_mutex_unlock(&r->mutex);
    return arrived;
}

static size_t report_count(recorder* r) {
    pthread_mutex_lock(&r->mutex);
    size_t count = r->count;
    pthread_mutex_unlock(&r->mutex);
    return count;
}

static report report_at(recorder* r, size_t index) {
    pthread_mutex_lock(&r->mutex);
    report entry = r->reports[index];
    pthread_mutex_unlock(&r->mutex);
    return entry;
}

static velkora_delegate delegate_for(recorder* r, bool track, bool incentive) {
    velkora_delegate d;
    d.context = r;
    d.track_result = track ? on_track_result : NULL;
    d.get_incentive_result = incentive ? on_incentive_result : NULL;
    return d;
}

/* ---- The calls under test ---------------------------------------------------------- */

static const char* const kNotConfigured =
    "VelkoraSDK was not properly configured, call VelkoraSDK.configure before trying to execute ";
static const char* const kUnknownError = "Unknown error occured. Please try again later.";

/* The records the calls of the table pass: main makes them, the session puts its own in. */
static velkora_cart* call_cart;
static velkora_product* call_product;

/* Which pointer arguments a call gives as NULL: none, all, or only the optional ones (the
 * texts and lists; the cart and product are given). */
enum nulls { NO_NULLS, ALL_NULLS, OPTIONAL_NULLS };

typedef void (*call_fn)(int64_t page, enum nulls nulls);

static const velkora_cart* cart_for(enum nulls n) { return n == ALL_NULLS ? NULL : call_cart; }
static const char* text_for(enum nulls n, const char* text) { return n == NO_NULLS ? text : NULL; }

/* Page views whose page kind has a case, made once a configure call took a configuration: the
 * only calls that may each add a "ViewStarted" statistics record. The driver bounds those by
 * SESSION_CONFIGURED_PAGE_VIEWS, which this count must match. */
static bool configuration_given;
static int page_views_once_configured;

static void count_page_view(int64_t page) {
    bool has_case = page >= VELKORA_PAGE_TYPE_HOME_PAGE && page <= VELKORA_PAGE_TYPE_SUBCATEGORY_PAGE && page != 3;
    if (configuration_given && has_case) ++page_views_once_configured;
}

static void call_page_view(int64_t page, enum nulls n) {
    count_page_view(page);
    velkora_track_page_view(page, cart_for(n), text_for(n, "https://ref.example/"), text_for(n, "/listing"),
                            text_for(n, "SAVE10"), true);
}
static void call_minimize(int64_t page, enum nulls n) {
    velkora_track_minimize_view(page, cart_for(n), text_for(n, "SAVE10"));
}
static void call_maximize(int64_t page, enum nulls n) {
    velkora_track_maximize_view(page, cart_for(n), text_for(n, "SAVE10"));
}
static void call_copy_coupon(int64_t page, enum nulls n) {
    velkora_track_copy_coupon(page, cart_for(n), text_for(n, "SAVE10"));
}
static void call_insert_coupon(int64_t page, enum nulls n) {
    velkora_track_insert_coupon_to_cart(page, cart_for(n), text_for(n, "SAVE10"));
}
static void call_item_added(int64_t page, enum nulls n) {
    velkora_track_item_added_to_cart(page, cart_for(n), n == ALL_NULLS ? NULL : call_product);
}
static void call_item_removed(int64_t page, enum nulls n) {
    velkora_track_item_removed_from_cart(page, cart_for(n), n == ALL_NULLS ? NULL : call_product);
}
static void call_completed_purchase(int64_t page, enum nulls n) {
    static const char* const coupons[] = {"SAVE10", NULL};
    velkora_track_completed_purchase(page, cart_for(n), text_for(n, "order-17"), text_for(n, "SAVE10"),
                                     n == NO_NULLS ? coupons : NULL, 2, 4.5, false);
}
static void call_clear_cart(int64_t page, enum nulls n) {
    velkora_track_clear_cart(page, cart_for(n), text_for(n, "SAVE10"));
}
static void call_get_incentive(int64_t page, enum nulls n) { velkora_get_incentive(cart_for(n), page); }

typedef struct call_case {
    const char* function; /* the operation's name in the not-configured message */
    enum channel channel;
    call_fn call;
} call_case;

static const call_case kCalls[] = {
    {"trackPageView(pageView:cart:referrer:pageReferrer:couponCode:hasDisplayedVelkoraIncentive:)", TRACK_CHANNEL,
     call_page_view},
    {"trackMinimizeView(pageView:cart:couponCode:)", TRACK_CHANNEL, call_minimize},
    {"trackMaximizeView(pageView:cart:couponCode:)", TRACK_CHANNEL, call_maximize},
    {"trackCopyCoupon(pageView:cart:couponCode:)", TRACK_CHANNEL, call_copy_coupon},
    {"trackInsertCouponToCart(pageView:cart:couponCode:)", TRACK_CHANNEL, call_insert_coupon},
    {"trackItemAddedToCart(pageView:cart:product:)", TRACK_CHANNEL, call_item_added},
    {"trackItemRemovedFromCart(pageView:cart:product:)", TRACK_CHANNEL, call_item_removed},
    {"trackCompletedPurchase(pageView:cart:trackingId:couponCode:appliedCoupons:cartDiscountValueOfVelkora:"
     "hasAddedOtherIncentiveTypes:)",
     TRACK_CHANNEL, call_completed_purchase},
    {"trackClearCart(pageView:cart:couponCode:)", TRACK_CHANNEL, call_clear_cart},
    {"getIncentive(with:pageType:)", INCENTIVE_CHANNEL, call_get_incentive},
};
#define CALL_COUNT (sizeof kCalls / sizeof kCalls[0])

static const int64_t kPageKindsWithoutCase[] = {3, 14, 99, -1, INT64_MIN, INT64_MAX};
#define BAD_PAGE_COUNT (sizeof kPageKindsWithoutCase / sizeof kPageKindsWithoutCase[0])

/* Makes the call and checks that it reported exactly one error, on this thread, before
 * returning: `code` in the library's domain with `message` (or `message` + `suffix`). */
static void expect_error_here(recorder* r, const call_case* c, int64_t page, enum nulls nulls, int64_t code,
                              const char* message, const char* suffix) {
    char expected[512];
    snprintf(expected, sizeof expected, "%s%s", message, suffix ? suffix : "");
    size_t before = report_count(r);
    c->call(page, nulls);
    if (!CHECK(report_count(r) == before + 1)) {
        fprintf(stderr, "    call: %s, page %lld, nulls %d\n", c->function, (long long)page, (int)nulls);
        return;
    }
    report got = report_at(r, before);
    CHECK(got.channel == c->channel);
    CHECK(got.has_error && !got.has_response);
    CHECK(pthread_equal(got.thread, pthread_self()));
    CHECK_TEXT(got.domain, VELKORA_ERROR_DOMAIN);
    CHECK(got.code == code);
    CHECK_TEXT(got.message, expected);
    CHECK_TEXT(got.described, expected);
}

/* Makes the call and checks that nothing was reported before it returned. */
static void expect_nothing_here(recorder* r, const call_case* c, int64_t page, enum nulls nulls) {
    size_t before = report_count(r);
    c->call(page, nulls);
    if (!CHECK(report_count(r) == before)) {
        fprintf(stderr, "    call: %s, page %lld\n", c->function, (long long)page);
    }
}

/* ---- Environment ------------------------------------------------------------------- */

static char storage_directory[256];
static const char* service_host;
static const char* ca_file;
static bool services_listen; /* a HOST was given */

static size_t directory_entries(const char* path) {
    size_t count = 0;
    DIR* dir = opendir(path);
    if (dir == NULL) return 0;
    struct dirent* entry;
    while ((entry = readdir(dir)) != NULL) {
        if (strcmp(entry->d_name, ".") != 0 && strcmp(entry->d_name, "..") != 0) ++count;
    }
    closedir(dir);
    return count;
}

static int remove_entry(const char* path, const struct stat* info, int flag, struct FTW* ftw) {
    (void)info;
    (void)flag;
    (void)ftw;
    return remove(path);
}

/* ---- Tests ------------------------------------------------------------------------- */

/* Runs first: the storage folder must be chosen before the library reads it. */
static void test_settings_setters(void) {
    velkora_settings_set_storage_directory(storage_directory);
    velkora_settings_set_ca_file(ca_file); /* NULL: the system's authorities */
    velkora_settings_set_default_server(service_host);
    velkora_settings_set_preproduction_server(service_host);
    velkora_settings_set_default_tracking_server(service_host);
    velkora_settings_set_tolvermark(service_host);
    char probe[300];
    snprintf(probe, sizeof probe, "https://%s/", service_host);
    velkora_settings_set_reachability_probe_url(probe);

    CHECK(velkora_settings_set_request_time_limit(5.0));
    CHECK(velkora_settings_set_request_time_limit(0.25));
    CHECK(!velkora_settings_set_request_time_limit(0.0));
    CHECK(!velkora_settings_set_request_time_limit(-1.0));
    CHECK(!velkora_settings_set_request_time_limit(NAN));
    CHECK(!velkora_settings_set_request_time_limit(INFINITY));
    CHECK(velkora_settings_set_request_time_limit(5.0));
}

static void test_configuration_keeps_the_visitor_id_in_the_storage_directory(void) {
    /* With a visitor id, nothing is stored. */
    velkora_configurations* given = velkora_configurations_create("acct", NULL, NULL, "visitor-1", false, NULL,
                                                                  NULL, 0, NULL, 0);
    CHECK(given != NULL);
    CHECK(directory_entries(storage_directory) == 0);
    /* Without one, a visitor id is made and kept in the folder set above. */
    velkora_configurations* made = velkora_configurations_create(NULL, NULL, NULL, NULL, true, NULL, NULL, 0, NULL, 0);
    CHECK(made != NULL);
    CHECK(directory_entries(storage_directory) > 0);
    velkora_configurations_free(given);
    velkora_configurations_free(made);
    velkora_configurations_free(NULL);
}

static void test_product_fields_and_null_arguments(void) {
    char sku[] = "sku-1";
    const char* categories[] = {"shoes", NULL, "sale"};
    const char* keys[] = {"color", "size", "color"};
    const char* values[] = {"red", NULL, "blue"};
    velkora_product* p = velkora_product_create(sku, "p-1", 19.99, 24.5, "Acme", categories, 3, keys, values, 3, 2);
    sku[0] = 'X'; /* the product holds its own copy */
    CHECK_TEXT(velkora_product_sku(p), "sku-1");
    CHECK_TEXT(velkora_product_product_id(p), "p-1");
    CHECK(velkora_product_price(p) == 19.99);
    CHECK(velkora_product_list_price(p) == 24.5);
    CHECK_TEXT(velkora_product_brand(p), "Acme");
    CHECK(velkora_product_category_count(p) == 3);
    CHECK_TEXT(velkora_product_category(p, 0), "shoes");
    CHECK_TEXT(velkora_product_category(p, 1), ""); /* a NULL entry is the empty text */
    CHECK_TEXT(velkora_product_category(p, 2), "sale");
    CHECK(velkora_product_category(p, 3) == NULL);
    CHECK(velkora_product_has_attributes(p));
    CHECK(velkora_product_attribute_count(p) == 2); /* the repeated key: the last entry wins */
    CHECK_TEXT(velkora_product_attribute_key(p, 0), "color");
    CHECK_TEXT(velkora_product_attribute_value(p, 0), "blue");
    CHECK_TEXT(velkora_product_attribute_key(p, 1), "size");
    CHECK_TEXT(velkora_product_attribute_value(p, 1), "");
    CHECK(velkora_product_attribute_key(p, 2) == NULL);
    CHECK_TEXT(velkora_product_attribute(p, "color"), "blue");
    CHECK(velkora_product_attribute(p, "weight") == NULL);
    CHECK(velkora_product_attribute(p, NULL) == NULL);
    CHECK(velkora_product_quantity(p) == 2);
    velkora_product_free(p);

    /* NULL required texts and lists are empty; NULL optional attributes are absent. */
    velkora_product* empty = velkora_product_create(NULL, NULL, 1.5, 2.5, NULL, NULL, 4, NULL, NULL, 4, -3);
    CHECK_TEXT(velkora_product_sku(empty), "");
    CHECK_TEXT(velkora_product_product_id(empty), "");
    CHECK_TEXT(velkora_product_brand(empty), "");
    CHECK(velkora_product_category_count(empty) == 0);
    CHECK(!velkora_product_has_attributes(empty));
    CHECK(velkora_product_attribute_count(empty) == 0);
    CHECK(velkora_product_quantity(empty) == -3);
    velkora_product_free(empty);

    /* Keys without values: every value is the empty text. A zero count with a list is an
     * empty list, present. */
    const char* only_keys[] = {"k"};
    velkora_product* keyed = velkora_product_create("s", "p", 0, 0, "b", categories, 0, only_keys, NULL, 1, 0);
    CHECK(velkora_product_category_count(keyed) == 0);
    CHECK_TEXT(velkora_product_attribute(keyed, "k"), "");
    velkora_product_free(keyed);
    velkora_product* no_attributes = velkora_product_create("s", "p", 0, 0, "b", NULL, 0, only_keys, NULL, 0, 0);
    CHECK(velkora_product_has_attributes(no_attributes));
    CHECK(velkora_product_attribute_count(no_attributes) == 0);
    velkora_product_free(no_attributes);
    velkora_product_free(NULL);
}

typedef struct neutral_case {
    const char* call;
    bool neutral;
} neutral_case;

#define NEUTRAL(expression) {#expression, (expression)}

static bool is_empty_text(const char* text) { return text != NULL && text[0] == '\0'; }

/* Every accessor given a NULL handle: the empty text, 0, false or NULL, and the one kind that
 * is no kind. */
static void test_accessors_of_a_null_handle_are_neutral(void) {
    const neutral_case cases[] = {
        NEUTRAL(is_empty_text(velkora_product_sku(NULL))),
        NEUTRAL(is_empty_text(velkora_product_product_id(NULL))),
        NEUTRAL(velkora_product_price(NULL) == 0),
        NEUTRAL(velkora_product_list_price(NULL) == 0),
        NEUTRAL(is_empty_text(velkora_product_brand(NULL))),
        NEUTRAL(velkora_product_category_count(NULL) == 0),
        NEUTRAL(velkora_product_category(NULL, 0) == NULL),
        NEUTRAL(!velkora_product_has_attributes(NULL)),
        NEUTRAL(velkora_product_attribute_count(NULL) == 0),
        NEUTRAL(velkora_product_attribute_key(NULL, 0) == NULL),
        NEUTRAL(velkora_product_attribute_value(NULL, 0) == NULL),
        NEUTRAL(velkora_product_attribute(NULL, "size") == NULL),
        NEUTRAL(velkora_product_quantity(NULL) == 0),

        NEUTRAL(is_empty_text(velkora_error_domain(NULL))),
        NEUTRAL(velkora_error_code(NULL) == 0),
        NEUTRAL(is_empty_text(velkora_error_localized_description(NULL))),
        NEUTRAL(velkora_error_user_info_value(NULL, "NSLocalizedDescription") == NULL),
        NEUTRAL(velkora_error_retain(NULL) == NULL),

        NEUTRAL(velkora_incentive_response_retain(NULL) == NULL),
        NEUTRAL(velkora_incentive_response_current_tier(NULL) == NULL),
        NEUTRAL(velkora_incentive_response_next_tier(NULL) == NULL),
        NEUTRAL(velkora_incentive_response_expiration_date(NULL) == 0),
        NEUTRAL(velkora_incentive_response_incentive_id(NULL) == 0),
        NEUTRAL(!velkora_incentive_response_has_cart_eligible_items(NULL)),
        NEUTRAL(velkora_incentive_response_cart_eligible_item_count(NULL) == 0),
        NEUTRAL(velkora_incentive_response_cart_eligible_item(NULL, 0) == NULL),
        NEUTRAL(!velkora_incentive_response_has_page_eligible_items(NULL)),
        NEUTRAL(velkora_incentive_response_page_eligible_item_count(NULL) == 0),
        NEUTRAL(velkora_incentive_response_page_eligible_item(NULL, 0) == NULL),

        NEUTRAL(!velkora_tier_is_first_tier(NULL)),
        NEUTRAL(!velkora_tier_is_last_tier(NULL)),
        NEUTRAL(velkora_tier_index(NULL) == 0),
        NEUTRAL(velkora_tier_threshold(NULL) == 0),
        NEUTRAL(velkora_tier_previous_threshold(NULL) == 0),
        NEUTRAL(velkora_tier_max_value(NULL) == 0),
        NEUTRAL(velkora_tier_min_value(NULL) == 0),
        NEUTRAL(is_empty_text(velkora_tier_id(NULL))),
        NEUTRAL(!velkora_tier_has_metadata(NULL)),
        NEUTRAL(velkora_tier_metadata_count(NULL) == 0),
        NEUTRAL(velkora_tier_metadata_key(NULL, 0) == NULL),
        NEUTRAL(velkora_tier_metadata_value(NULL, 0) == NULL),
        NEUTRAL(velkora_tier_discount_value(NULL) == 0),
        NEUTRAL(velkora_tier_discount_type(NULL) == VELKORA_DISCOUNT_UNKNOWN_KIND),

        NEUTRAL(velkora_track_response_retain(NULL) == NULL),
        NEUTRAL(velkora_track_response_status(NULL) == VELKORA_TRACK_STATUS_0),
    };
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
        check(cases[i].neutral, cases[i].call, __FILE__, __LINE__);
    }
    velkora_cart_free(NULL);
}

static void test_every_call_before_configure_reports_not_configured(void) {
    recorder* r = recorder_create();
    velkora_delegate d = delegate_for(r, true, true);
    velkora_set_delegate(&d);
    for (size_t i = 0; i < CALL_COUNT; ++i) {
        expect_error_here(r, &kCalls[i], VELKORA_PAGE_TYPE_HOME_PAGE, NO_NULLS, VELKORA_ERROR_NOT_CONFIGURED,
                          kNotConfigured, kCalls[i].function);
        expect_error_here(r, &kCalls[i], VELKORA_PAGE_TYPE_SUBCATEGORY_PAGE, ALL_NULLS, VELKORA_ERROR_NOT_CONFIGURED,
                          kNotConfigured, kCalls[i].function);
    }
    velkora_set_delegate(NULL);
    recorder_free(r);
}

static void test_page_kinds_without_a_case_are_refused(void) {
    recorder* r = recorder_create();
    velkora_delegate d = delegate_for(r, true, true);
    velkora_set_delegate(&d);
    for (size_t i = 0; i < CALL_COUNT; ++i) {
        for (size_t k = 0; k < BAD_PAGE_COUNT; ++k) {
            expect_error_here(r, &kCalls[i], kPageKindsWithoutCase[k], k % 2 == 0 ? ALL_NULLS : NO_NULLS,
                              VELKORA_ERROR_UNKNOWN, kUnknownError, NULL);
        }
    }
    velkora_set_delegate(NULL);
    recorder_free(r);
}

static void test_setters_before_configure_change_nothing(void) {
    recorder* r = recorder_create();
    velkora_delegate d = delegate_for(r, true, true);
    velkora_set_delegate(&d);
    const char* sources[] = {"email"};
    const char* keys[] = {"tier"};
    const char* values[] = {"gold"};
    velkora_set_client_id(NULL, false);
    velkora_set_client_id("client-1", true);
    velkora_set_attributes(NULL, NULL, 3);
    velkora_set_attributes(keys, values, 1);
    velkora_set_attributes(keys, NULL, 1);
    velkora_set_traffic_sources(NULL, 2);
    velkora_set_traffic_sources(sources, 1);
    /* Still unconfigured: the traffic sources were not remembered. */
    expect_error_here(r, &kCalls[0], VELKORA_PAGE_TYPE_HOME_PAGE, NO_NULLS, VELKORA_ERROR_NOT_CONFIGURED,
                      kNotConfigured, kCalls[0].function);
    velkora_set_delegate(NULL);
    recorder_free(r);
}

static void test_a_null_callback_drops_its_results(void) {
    recorder* r = recorder_create();
    velkora_delegate incentive_only = delegate_for(r, false, true);
    velkora_set_delegate(&incentive_only);
    for (size_t i = 0; i < CALL_COUNT; ++i) {
        if (kCalls[i].channel == TRACK_CHANNEL) {
            expect_nothing_here(r, &kCalls[i], VELKORA_PAGE_TYPE_CART_PAGE, NO_NULLS);
            expect_nothing_here(r, &kCalls[i], 3, ALL_NULLS);
        } else {
            expect_error_here(r, &kCalls[i], VELKORA_PAGE_TYPE_CART_PAGE, NO_NULLS, VELKORA_ERROR_NOT_CONFIGURED,
                              kNotConfigured, kCalls[i].function);
        }
    }
    velkora_delegate track_only = delegate_for(r, true, false);
    velkora_set_delegate(&track_only);
    expect_nothing_here(r, &kCalls[CALL_COUNT - 1], VELKORA_PAGE_TYPE_CART_PAGE, ALL_NULLS);
    expect_error_here(r, &kCalls[0], VELKORA_PAGE_TYPE_CART_PAGE, ALL_NULLS, VELKORA_ERROR_NOT_CONFIGURED,
                      kNotConfigured, kCalls[0].function);
    velkora_delegate none = delegate_for(r, false, false);
    velkora_set_delegate(&none);
    expect_nothing_here(r, &kCalls[0], VELKORA_PAGE_TYPE_CART_PAGE, ALL_NULLS);
    expect_nothing_here(r, &kCalls[CALL_COUNT - 1], VELKORA_PAGE_TYPE_CART_PAGE, ALL_NULLS);
    velkora_set_delegate(NULL);
    expect_nothing_here(r, &kCalls[0], VELKORA_PAGE_TYPE_CART_PAGE, ALL_NULLS);
    recorder_free(r);
}

static void test_a_retained_error_outlives_its_callback(void) {
    recorder* r = recorder_create();
    velkora_delegate d = delegate_for(r, true, true);
    velkora_set_delegate(&d);
    r->keep_next_error = true;
    velkora_get_incentive(NULL, 3);
    velkora_set_delegate(NULL);
    CHECK(r->kept != NULL);
    /* Still readable after the callback; a second reference is given back separately. */
    const velkora_error* again = velkora_error_retain(r->kept);
    CHECK(again == r->kept);
    velkora_error_release(again);
    CHECK(velkora_error_code(r->kept) == VELKORA_ERROR_UNKNOWN);
    CHECK_TEXT(velkora_error_domain(r->kept), VELKORA_ERROR_DOMAIN);
    CHECK_TEXT(velkora_error_localized_description(r->kept), kUnknownError);
    CHECK_TEXT(velkora_error_user_info_value(r->kept, "NSLocalizedDescription"), kUnknownError);
    CHECK(velkora_error_user_info_value(r->kept, "no such key") == NULL);
    CHECK(velkora_error_user_info_value(r->kept, NULL) == NULL);
    velkora_error_release(NULL);
    recorder_free(r); /* releases the kept error */
}

static void test_configure_and_its_delegate(void) {
    recorder* r = recorder_create();
    velkora_delegate d = delegate_for(r, true, true);
    /* No traffic sources: configured, but not enough to track. */
    velkora_configurations* unconfigured =
        velkora_configurations_create("acct-1", "client-1", NULL, "visitor-1", false, NULL, NULL, 0, NULL, 0);
    velkora_configure_with_delegate(unconfigured, &d);
    configuration_given = true;
    velkora_configurations_free(unconfigured); /* the library keeps its own reference */
    for (size_t i = 0; i < CALL_COUNT; ++i) {
        expect_error_here(r, &kCalls[i], VELKORA_PAGE_TYPE_PRODUCT_PAGE, i % 2 == 0 ? ALL_NULLS : NO_NULLS,
                          VELKORA_ERROR_NOT_CONFIGURED, kNotConfigured, kCalls[i].function);
    }

    /* A NULL configuration changes nothing, the delegate included: neither cleared nor
     * replaced by the one given with it. */
    recorder* other = recorder_create();
    velkora_delegate other_delegate = delegate_for(other, true, true);
    velkora_configure(NULL);
    velkora_configure_with_delegate(NULL, NULL);
    velkora_configure_with_delegate(NULL, &other_delegate);
    expect_error_here(r, &kCalls[1], VELKORA_PAGE_TYPE_HOME_PAGE, ALL_NULLS, VELKORA_ERROR_NOT_CONFIGURED,
                      kNotConfigured, kCalls[1].function);
    expect_error_here(r, &kCalls[CALL_COUNT - 1], VELKORA_PAGE_TYPE_HOME_PAGE, NO_NULLS,
                      VELKORA_ERROR_NOT_CONFIGURED, kNotConfigured, kCalls[CALL_COUNT - 1].function);
    CHECK(report_count(other) == 0);

    /* Configuring without a delegate clears it. */
    velkora_configurations* plain =
        velkora_configurations_create(NULL, NULL, NULL, NULL, false, NULL, NULL, 0, NULL, 0);
    velkora_configure(plain);
    expect_nothing_here(r, &kCalls[0], VELKORA_PAGE_TYPE_HOME_PAGE, ALL_NULLS);
    expect_nothing_here(r, &kCalls[CALL_COUNT - 1], VELKORA_PAGE_TYPE_HOME_PAGE, ALL_NULLS);
    velkora_set_delegate(&d);
    expect_error_here(r, &kCalls[0], VELKORA_PAGE_TYPE_HOME_PAGE, ALL_NULLS, VELKORA_ERROR_NOT_CONFIGURED,
                      kNotConfigured, kCalls[0].function);
    velkora_configure_with_delegate(plain, NULL);
    expect_nothing_here(r, &kCalls[0], VELKORA_PAGE_TYPE_HOME_PAGE, ALL_NULLS);
    velkora_configurations_free(plain);
    CHECK(report_count(other) == 0);
    recorder_free(other);
    recorder_free(r);
}

/* ---- A shopper session, when the services listen at HOST ---------------------------- */

/* Every call of a configured session goes through real exchanges and is reported once, from
 * a library thread; each call waits for its report before the next one, so a report too many
 * shows. The driver (run_with_stub_services.cpp) checks what reached the services. */

static recorder* session;
static size_t session_reports; /* reports the session's calls asked for so far */
static velkora_product* session_items[SESSION_ITEM_COUNT];
static velkora_cart* session_cart;
static velkora_cart* session_bare_cart;

static void make_session_items(velkora_product* items[SESSION_ITEM_COUNT]) {
    const char* categories[] = {"shoes", "sale"};
    const char* keys[] = {"size"};
    const char* values[] = {"42"};
    items[0] = velkora_product_create("sku-a", "p-a", 19.99, 24.5, "Acme", categories, 2, keys, values, 1, 2);
    items[1] = velkora_product_create("sku-b", "p-b", 20.0, 20.0, "Acme", NULL, 0, NULL, NULL, 0, 1);
    items[2] = velkora_product_create("sku-c", "p-c", 4.5, 5.0, "Bolt", NULL, 0, NULL, NULL, 0, 1);
}

/* Waits for the one report that the session's latest call asked for: a reply on `channel`,
 * no error, from a library thread. A report more, from any call, shifts what is read here. */
static bool expect_session_reply(enum channel channel, const char* call, report* got) {
    size_t index = session_reports++;
    if (!CHECK(wait_for_reports(session, index + 1))) {
        fprintf(stderr, "    no report within %d s for: %s\n", REPORT_WAIT_SECONDS, call);
        return false;
    }
    report entry = report_at(session, index);
    bool ok = CHECK(report_count(session) == index + 1);
    ok = CHECK(entry.channel == channel) && ok;
    ok = CHECK(entry.has_response && !entry.has_error) && ok;
    ok = CHECK(!pthread_equal(entry.thread, pthread_self())) && ok;
    /* The track service answers SESSION_TRACK_REPLY_STATUS; the reply is not read. */
    if (channel == TRACK_CHANNEL) ok = CHECK(entry.track_status == VELKORA_TRACK_STATUS_0) && ok;
    if (!ok) fprintf(stderr, "    call: %s; error %lld: %s\n", call, (long long)entry.code, entry.message);
    if (got != NULL) *got = entry;
    return ok;
}

/* The incentive reply of the services, as read through the accessors. */
static void check_session_incentive(const report* got) {
    CHECK(got->has_current_tier);
    CHECK(got->tier_index == SESSION_TIER_INDEX);
    CHECK_TEXT(got->tier_id, SESSION_TIER_ID);
    CHECK(got->tier_threshold == SESSION_TIER_THRESHOLD);
    CHECK(got->tier_is_first);
    CHECK(got->tier_discount == SESSION_TIER_DISCOUNT);
    CHECK(got->tier_discount_kind == VELKORA_DISCOUNT_KIND_1);
    CHECK(!got->has_next_tier);
    CHECK(got->incentive_id == SESSION_INCENTIVE_ID);
    CHECK(got->expiration_date == SESSION_EXPIRATION_DATE);
    CHECK(!got->has_cart_eligible_items);
}

static void session_page_view(void) {
    count_page_view(VELKORA_PAGE_TYPE_PRODUCT_PAGE);
    velkora_track_page_view(VELKORA_PAGE_TYPE_PRODUCT_PAGE, session_cart, "https://ref.example/", "/shoes", NULL,
                            false);
}
static void session_item_added(void) {
    velkora_track_item_added_to_cart(VELKORA_PAGE_TYPE_PRODUCT_PAGE, session_cart, session_items[2]);
}
static void session_get_incentive(void) { velkora_get_incentive(session_cart, VELKORA_PAGE_TYPE_CART_PAGE); }
static void session_maximize(void) { velkora_track_maximize_view(VELKORA_PAGE_TYPE_CART_PAGE, session_cart, NULL); }
static void session_copy_coupon(void) {
    velkora_track_copy_coupon(VELKORA_PAGE_TYPE_CART_PAGE, session_cart, "SPRING15");
}
static void session_insert_coupon(void) {
    velkora_track_insert_coupon_to_cart(VELKORA_PAGE_TYPE_CART_PAGE, session_cart, "SPRING15");
}
static void session_minimize(void) {
    velkora_track_minimize_view(VELKORA_PAGE_TYPE_CART_PAGE, session_cart, "SPRING15");
}
static void session_item_removed(void) {
    velkora_track_item_removed_from_cart(VELKORA_PAGE_TYPE_CART_PAGE, session_cart, session_items[1]);
}
/* Everything the purchase is given is freed or overwritten as soon as the call returns, so
 * what goes out (checked by the driver) must be the library's own copies. */
static void session_purchase(void) {
    velkora_product* items[SESSION_ITEM_COUNT];
    make_session_items(items);
    velkora_cart* cart = velkora_cart_create_with_discount(
        SESSION_PURCHASE_CART_ID, (const velkora_product* const*)items, SESSION_ITEM_COUNT, 44.49, 49.49, 4, 5.0);
    for (size_t i = 0; i < SESSION_ITEM_COUNT; ++i) velkora_product_free(items[i]);
    char tracking_id[] = SESSION_TRACKING_ID;
    char coupon[] = "SPRING15";
    char* applied[] = {strdup("SPRING15"), strdup("VIP")};
    velkora_track_completed_purchase(VELKORA_PAGE_TYPE_CONFIRMATION_PAGE, cart, tracking_id, coupon,
                                     (const char* const*)applied, 2, 5.0, true);
    velkora_cart_free(cart);
    free(applied[0]);
    free(applied[1]);
    memset(tracking_id, '#', sizeof tracking_id - 1);
    memset(coupon, '#', sizeof coupon - 1);
}
static void session_clear_cart(void) { velkora_track_clear_cart(VELKORA_PAGE_TYPE_CART_PAGE, session_cart, NULL); }

typedef struct session_step {
    const char* name;
    enum channel channel;
    void (*call)(void);
} session_step;

/* One shopper's visit, in the order a shop would make the calls. */
static const session_step kSessionSteps[] = {
    {"page view", TRACK_CHANNEL, session_page_view},
    {"item added", TRACK_CHANNEL, session_item_added},
    {"get incentive", INCENTIVE_CHANNEL, session_get_incentive},
    {"maximize", TRACK_CHANNEL, session_maximize},
    {"copy coupon", TRACK_CHANNEL, session_copy_coupon},
    {"insert coupon", TRACK_CHANNEL, session_insert_coupon},
    {"minimize", TRACK_CHANNEL, session_minimize},
    {"item removed", TRACK_CHANNEL, session_item_removed},
    {"completed purchase", TRACK_CHANNEL, session_purchase},
    {"clear cart", TRACK_CHANNEL, session_clear_cart},
};
#define SESSION_STEP_COUNT (sizeof kSessionSteps / sizeof kSessionSteps[0])

/* The delegate struct and the configuration are gone before the first call. `values` NULL
 * leaves the attribute without a value. */
static void configure_session(const velkora_delegate* d, const char* const* values) {
    const char* keys[] = {SESSION_ATTRIBUTE_KEY};
    const char* sources[] = {"email", "search"};
    velkora_configurations* configuration = velkora_configurations_create(
        SESSION_ACCOUNT_ID, SESSION_CLIENT_ID, NULL, "visitor-session", false, keys, values, 1, sources, 2);
    CHECK(configuration != NULL);
    velkora_delegate* copied = malloc(sizeof *copied);
    if (copied == NULL) abort();
    *copied = *d;
    velkora_configure_with_delegate(configuration, copied);
    configuration_given = true;
    free(copied);
    velkora_configurations_free(configuration);
}

static void test_session_every_call_is_reported_once(void) {
    session = recorder_create();
    session->keep_next_reply = true;
    make_session_items(session_items);
    session_cart = velkora_cart_create(SESSION_CART_ID, (const velkora_product* const*)session_items,
                                       SESSION_ITEM_COUNT, 49.49, 49.49, 4);
    session_bare_cart = velkora_cart_create(SESSION_BARE_CART_ID, (const velkora_product* const*)session_items,
                                            SESSION_ITEM_COUNT, 49.49, 49.49, 4);
    velkora_delegate d = delegate_for(session, true, true);
    const char* values[] = {SESSION_ATTRIBUTE_VALUE};
    configure_session(&d, values);
    CHECK(report_count(session) == 0);
    for (size_t i = 0; i < SESSION_STEP_COUNT; ++i) {
        kSessionSteps[i].call();
        report got;
        if (expect_session_reply(kSessionSteps[i].channel, kSessionSteps[i].name, &got) &&
            kSessionSteps[i].channel == INCENTIVE_CHANNEL) {
            check_session_incentive(&got); /* read inside the callback */
        }
    }
}

/* The reply retained in the callback, read long after it returned. */
static void test_session_retained_incentive_reply_stays_readable(void) {
    pthread_mutex_lock(&session->mutex);
    const velkora_incentive_response* kept = session->kept_reply;
    pthread_mutex_unlock(&session->mutex);
    if (!CHECK(kept != NULL)) return;
    report read;
    read_incentive_reply(&read, kept);
    check_session_incentive(&read);
    const velkora_tier* tier = velkora_incentive_response_current_tier(kept);
    const velkora_incentive_response* again = velkora_incentive_response_retain(kept);
    CHECK(again == kept);
    velkora_incentive_response_release(again);
    /* Still the same tier after one reference went back. */
    CHECK(velkora_incentive_response_current_tier(kept) == tier);
    CHECK_TEXT(velkora_tier_id(tier), SESSION_TIER_ID);
}

static void test_session_optional_arguments_may_be_null(void) {
    velkora_cart* main_cart = call_cart;
    velkora_product* main_product = call_product;
    call_cart = session_bare_cart;
    call_product = session_items[0];
    for (size_t i = 0; i < CALL_COUNT; ++i) {
        kCalls[i].call(VELKORA_PAGE_TYPE_CART_PAGE, OPTIONAL_NULLS);
        expect_session_reply(kCalls[i].channel, kCalls[i].function, NULL);
    }
    call_cart = main_cart;
    call_product = main_product;
}

/* The driver finds these by their page kind: the session makes no other call with it. */
static void test_session_null_records_are_the_empty_ones(void) {
    for (size_t i = 0; i < CALL_COUNT; ++i) {
        kCalls[i].call(VELKORA_PAGE_TYPE_HOME_PAGE, ALL_NULLS);
        expect_session_reply(kCalls[i].channel, kCalls[i].function, NULL);
    }
}

/* Purchases of carts made from NULL arguments, and of a cart whose product was freed as soon
 * as the cart was made: the driver finds each by its tracking id and checks its records. */
static void test_session_carts_copy_their_items(void) {
    velkora_product* product = velkora_product_create(SESSION_COPY_SKU, "p-copy", 7.5, 8.0, "Acme", NULL, 0, NULL,
                                                      NULL, 0, SESSION_COPY_QUANTITY);
    const velkora_product* items[] = {product, NULL};
    velkora_cart* carts[] = {
        velkora_cart_create(SESSION_COPY_CART_ID, items, 2, 22.5, 22.5, SESSION_COPY_QUANTITY),
        /* NULL items are no items, whatever the count. */
        velkora_cart_create(NULL, NULL, 2, 0, 0, 0),
        velkora_cart_create_with_discount(NULL, NULL, 2, 0, 0, 0, SESSION_EMPTY_CART_DISCOUNT),
    };
    velkora_product_free(product);
    product = NULL;
    const char* const tracking_ids[] = {SESSION_COPY_TRACKING_ID, SESSION_EMPTY_CART_TRACKING_ID,
                                        SESSION_DISCOUNTED_EMPTY_CART_TRACKING_ID};
    for (size_t i = 0; i < sizeof carts / sizeof carts[0]; ++i) {
        if (!CHECK(carts[i] != NULL)) continue;
        velkora_track_completed_purchase(VELKORA_PAGE_TYPE_CONFIRMATION_PAGE, carts[i], tracking_ids[i], NULL, NULL,
                                         0, 0, false);
        expect_session_reply(TRACK_CHANNEL, tracking_ids[i], NULL);
        velkora_cart_free(carts[i]);
        carts[i] = NULL;
    }
}

/* Nothing of the session is outstanding now, so each refusal is the only report. With the
 * session's cart, so the driver would see anything a refused call sent. */
static void test_session_page_kinds_without_a_case_are_refused_here(void) {
    velkora_cart* main_cart = call_cart;
    call_cart = session_cart;
    for (size_t i = 0; i < CALL_COUNT; ++i) {
        for (size_t k = 0; k < BAD_PAGE_COUNT; ++k) {
            expect_error_here(session, &kCalls[i], kPageKindsWithoutCase[k], (enum nulls)(k % 3), VELKORA_ERROR_UNKNOWN,
                              kUnknownError, NULL);
            ++session_reports;
        }
    }
    call_cart = main_cart;
}

static void test_session_clearing_the_delegate_ends_its_reports(void) {
    velkora_set_delegate(NULL);
    velkora_get_incentive(session_cart, 3); /* refused, with nobody to tell */
    CHECK(report_count(session) == session_reports);
    /* The reply retained in a callback outlives the delegate too. */
    CHECK(velkora_tier_index(velkora_incentive_response_current_tier(session->kept_reply)) == SESSION_TIER_INDEX);
    recorder_free(session); /* gives the retained reply back */
    session = NULL;
    /* Each handle forgotten once freed: one left out would then show as a leak at exit. */
    velkora_cart_free(session_cart);
    session_cart = NULL;
    velkora_cart_free(session_bare_cart);
    session_bare_cart = NULL;
    for (size_t i = 0; i < SESSION_ITEM_COUNT; ++i) {
        velkora_product_free(session_items[i]);
        session_items[i] = NULL;
    }
}

/* A configured session whose delegate has no track callback: the track results are dropped
 * and the incentive callback hears its own replies only. Runs last of all, since the track
 * results still under way when it ends reach whichever delegate is set by then. */
static void test_session_a_null_callback_drops_its_results(void) {
    recorder* r = recorder_create();
    velkora_delegate incentive_only = delegate_for(r, false, true);
    configure_session(&incentive_only, NULL);
    size_t incentives = 0;
    for (size_t i = 0; i < CALL_COUNT; ++i) {
        if (kCalls[i].channel != TRACK_CHANNEL) continue;
        expect_nothing_here(r, &kCalls[i], VELKORA_PAGE_TYPE_CART_PAGE, NO_NULLS);
        /* An incentive call alongside each, so that track results come in while this delegate
         * is set. */
        velkora_get_incentive(call_cart, VELKORA_PAGE_TYPE_CART_PAGE);
        CHECK(wait_for_reports(r, ++incentives));
    }
    velkora_set_delegate(NULL);
    CHECK(report_count(r) == incentives);
    for (size_t k = 0; k < report_count(r); ++k) {
        report got = report_at(r, k);
        CHECK(got.channel == INCENTIVE_CHANNEL && got.has_response && !got.has_error);
        CHECK(!pthread_equal(got.thread, pthread_self()));
    }
    recorder_free(r);
}

/* The driver's bound on "ViewStarted" records is the number of page views made here. */
static void test_session_page_views_match_the_shared_count(void) {
    CHECK(page_views_once_configured == SESSION_CONFIGURED_PAGE_VIEWS);
}

/* Once configured, the calls start real exchanges. */
static void test_null_traffic_sources_make_the_library_configured(void) {
    recorder* r = recorder_create();
    velkora_delegate d = delegate_for(r, true, true);
    const char* keys[] = {"segment"};
    const char* values[] = {"new"};
    velkora_configurations* configuration = velkora_configurations_create(
        NULL_SETTERS_ACCOUNT_ID, "client-2", NULL, NULL, false, keys, values, 1, NULL, 0);
    velkora_configure_with_delegate(configuration, &d);
    configuration_given = true;
    velkora_configurations_free(configuration);
    expect_error_here(r, &kCalls[0], VELKORA_PAGE_TYPE_HOME_PAGE, ALL_NULLS, VELKORA_ERROR_NOT_CONFIGURED,
                      kNotConfigured, kCalls[0].function);

    /* Required lists and texts given as NULL are empty, and an empty list is a list. The
     * driver checks that this phase's requests carry the empty client id, attributes and
     * traffic sources. */
    velkora_set_traffic_sources(NULL, 0);
    velkora_set_client_id(NULL, false);
    velkora_set_attributes(NULL, values, 1);
    for (size_t i = 0; i < CALL_COUNT; ++i) {
        size_t before = report_count(r);
        kCalls[i].call(VELKORA_PAGE_TYPE_HOME_PAGE, i % 2 == 1 ? ALL_NULLS : NO_NULLS);
        /* Whatever the exchange gives arrives later, from a library thread; never
         * not-configured, and never on this thread. */
        size_t after = report_count(r);
        for (size_t k = before; k < after; ++k) {
            report got = report_at(r, k);
            CHECK(got.code != VELKORA_ERROR_NOT_CONFIGURED);
            CHECK(!pthread_equal(got.thread, pthread_self()));
        }
    }
    /* A page kind without a case is still refused on this thread, configured or not. */
    for (size_t i = 0; i < CALL_COUNT; ++i) {
        size_t before = report_count(r);
        kCalls[i].call(-1, NO_NULLS);
        bool found = false;
        size_t after = report_count(r);
        for (size_t k = before; k < after; ++k) {
            report got = report_at(r, k);
            if (pthread_equal(got.thread, pthread_self())) {
                CHECK(!found);
                found = true;
                CHECK(got.channel == kCalls[i].channel);
                CHECK(got.code == VELKORA_ERROR_UNKNOWN);
                CHECK_TEXT(got.message, kUnknownError);
            }
        }
        CHECK(found);
    }
    /* With the services listening each exchange ends in a reply, one per call. Waited for, so
     * that none of them reaches a later test's delegate. */
    if (services_listen) {
        const size_t expected = 1 + 2 * CALL_COUNT;
        CHECK(wait_for_reports(r, expected));
        CHECK(report_count(r) == expected);
        size_t replies = 0;
        for (size_t k = 0; k < report_count(r); ++k) {
            report got = report_at(r, k);
            if (!pthread_equal(got.thread, pthread_self()) && got.has_response && !got.has_error) ++replies;
        }
        CHECK(replies == CALL_COUNT);
    }
    /* Clearing returns only once no callback runs any more: the recorder may go. */
    velkora_set_delegate(NULL);
    size_t settled = report_count(r);
    velkora_get_incentive(call_cart, 3);
    CHECK(report_count(r) == settled);
    recorder_free(r);
}

static const char* const kReply =
    "{\"currentTier\": {\"isFirstTier\": true, \"isLastTier\": false, \"index\": 1, \"threshold\": 50,"
    " \"previousThreshold\": 0, \"maxValue\": 10, \"minValue\": 5, \"id\": \"tier-1\","
    " \"metadata\": {\"label\": \"Tier 1\", \"color\": \"gold\"}, \"discountResult\": {\"value\": 5, \"type\": 0}},"
    " \"nextTier\": {\"isFirstTier\": false, \"isLastTier\": true, \"index\": 2, \"threshold\": 100,"
    " \"previousThreshold\": 50, \"maxValue\": 20, \"minValue\": 10, \"id\": \"tier-2\","
    " \"discountResult\": {\"value\": 10, \"type\": 7}},"
    " \"expirationDate\": 1735689600000, \"incentiveId\": 42,"
    " \"cartEligibleItems\": [{\"sku\": \"a\", \"productId\": \"p-a\", \"price\": 19.99, \"listPrice\": 24.5,"
    " \"brand\": \"Acme\", \"categories\": [\"shoes\"], \"attributes\": {\"size\": \"42\"}, \"quantity\": 2}],"
    " \"pageEligibleItems\": []}";

static void test_incentive_reply_accessors(void) {
    const velkora_incentive_response* reply = velkora_incentive_response_from_json(kReply);
    if (!CHECK(reply != NULL)) return;
    const velkora_tier* current = velkora_incentive_response_current_tier(reply);
    const velkora_tier* next = velkora_incentive_response_next_tier(reply);
    CHECK(current != NULL && next != NULL);
    CHECK(velkora_tier_is_first_tier(current) && !velkora_tier_is_last_tier(current));
    CHECK(velkora_tier_index(current) == 1);
    CHECK(velkora_tier_index(next) == 2);
    CHECK(velkora_tier_threshold(current) == 50);
    CHECK(velkora_tier_previous_threshold(next) == 50);
    CHECK(velkora_tier_max_value(next) == 20);
    CHECK(velkora_tier_min_value(next) == 10);
    CHECK_TEXT(velkora_tier_id(next), "tier-2");
    CHECK(velkora_tier_has_metadata(current));
    CHECK(velkora_tier_metadata_count(current) == 2);
    CHECK_TEXT(velkora_tier_metadata_key(current, 0), "color");
    CHECK_TEXT(velkora_tier_metadata_value(current, 1), "Tier 1");
    CHECK(velkora_tier_metadata_key(current, 2) == NULL);
    CHECK(!velkora_tier_has_metadata(next));
    CHECK(velkora_tier_discount_value(current) == 5);
    CHECK(velkora_tier_discount_type(current) == VELKORA_DISCOUNT_KIND_0);
    CHECK(velkora_tier_discount_type(next) == VELKORA_DISCOUNT_UNKNOWN_KIND);
    CHECK(velkora_incentive_response_expiration_date(reply) == INT64_C(1735689600000));
    CHECK(velkora_incentive_response_incentive_id(reply) == 42);
    CHECK(velkora_incentive_response_has_cart_eligible_items(reply));
    CHECK(velkora_incentive_response_cart_eligible_item_count(reply) == 1);
    CHECK(velkora_incentive_response_has_page_eligible_items(reply));
    CHECK(velkora_incentive_response_page_eligible_item_count(reply) == 0);
    CHECK(velkora_incentive_response_page_eligible_item(reply, 0) == NULL);

    /* A retained reply keeps its tiers and products alive after the first release. */
    const velkora_incentive_response* kept = velkora_incentive_response_retain(reply);
    CHECK(kept == reply);
    const velkora_product* item = velkora_incentive_response_cart_eligible_item(kept, 0);
    velkora_incentive_response_release(reply);
    CHECK_TEXT(velkora_product_sku(item), "a");
    CHECK(velkora_product_price(item) == 19.99);
    CHECK_TEXT(velkora_product_attribute(item, "size"), "42");
    CHECK_TEXT(velkora_tier_id(current), "tier-1");
    velkora_incentive_response_release(kept);

    const velkora_incentive_response* least =
        velkora_incentive_response_from_json("{\"expirationDate\": 1, \"incentiveId\": 2}");
    CHECK(least != NULL);
    CHECK(velkora_incentive_response_current_tier(least) == NULL);
    CHECK(!velkora_incentive_response_has_cart_eligible_items(least));
    CHECK(velkora_incentive_response_cart_eligible_item_count(least) == 0);
    velkora_incentive_response_release(least);

    CHECK(velkora_incentive_response_from_json("not json") == NULL);
    CHECK(velkora_incentive_response_from_json("{\"expirationDate\": 1, \"incentiveId\": 2147483648}") == NULL);
    CHECK(velkora_incentive_response_from_json(NULL) == NULL);
    velkora_incentive_response_release(NULL);
}

static void test_track_reply_accessors(void) {
    const velkora_track_response* reply = velkora_track_response_from_json("{\"status\": 1}");
    CHECK(reply != NULL);
    CHECK(velkora_track_response_status(reply) == VELKORA_TRACK_STATUS_0);
    CHECK(velkora_track_response_retain(reply) == reply);
    velkora_track_response_release(reply);
    velkora_track_response_release(reply);
    CHECK(velkora_track_response_from_json("{") == NULL);
    CHECK(velkora_track_response_from_json(NULL) == NULL);
    velkora_track_response_release(NULL);
}

static void test_version_constants(void) {
    const char* text = velkora_version_string();
    CHECK(velkora_version_number() == 6.0);
    CHECK(text != NULL && strlen(text) > 0 && text[strlen(text) - 1] == '\n');
    CHECK(text == velkora_version_string());
}

int main(int argc, char** argv) {
    service_host = argc > 1 ? argv[1] : getenv("VELKORA_C_TEST_HOST");
    ca_file = argc > 2 ? argv[2] : getenv("VELKORA_C_TEST_CA_FILE");
    services_listen = service_host != NULL && service_host[0] != '\0';
    if (!services_listen) service_host = "127.0.0.1:1"; /* nothing listens */

    const char* temp = getenv("TMPDIR");
    snprintf(storage_directory, sizeof storage_directory, "%s/velkora-c-test-XXXXXX",
             temp != NULL && temp[0] != '\0' ? temp : "/tmp");
    if (mkdtemp(storage_directory) == NULL) {
        perror("mkdtemp");
        return 2;
    }

    call_product = velkora_product_create("sku-1", "p-1", 19.99, 24.5, "Acme", NULL, 0, NULL, NULL, 0, 1);
    const velkora_product* items[] = {call_product};
    call_cart = velkora_cart_create_with_discount(CALL_CART_ID, items, 1, 19.99, 19.99, 1, 0);

    RUN(test_version_constants);
    RUN(test_settings_setters);
    RUN(test_configuration_keeps_the_visitor_id_in_the_storage_directory);
    RUN(test_product_fields_and_null_arguments);
    RUN(test_incentive_reply_accessors);
    RUN(test_track_reply_accessors);
    RUN(test_accessors_of_a_null_handle_are_neutral);
    RUN(test_every_call_before_configure_reports_not_configured);
    RUN(test_page_kinds_without_a_case_are_refused);
    RUN(test_setters_before_configure_change_nothing);
    RUN(test_a_null_callback_drops_its_results);
    RUN(test_a_retained_error_outlives_its_callback);
    RUN(test_configure_and_its_delegate);
    if (services_listen) {
        RUN(test_session_every_call_is_reported_once);
        RUN(test_session_retained_incentive_reply_stays_readable);
        RUN(test_session_optional_arguments_may_be_null);
        RUN(test_session_null_records_are_the_empty_ones);
        RUN(test_session_carts_copy_their_items);
        RUN(test_session_page_kinds_without_a_case_are_refused_here);
        RUN(test_session_clearing_the_delegate_ends_its_reports);
    }
    RUN(test_null_traffic_sources_make_the_library_configured);
    if (services_listen) {
        RUN(test_session_a_null_callback_drops_its_results);
        RUN(test_session_page_views_match_the_shared_count);
    }

    velkora_cart_free(call_cart);
    call_cart = NULL;
    velkora_product_free(call_product);
    call_product = NULL;
    nftw(storage_directory, remove_entry, 8, FTW_DEPTH | FTW_PHYS);

    printf("%d passed, %d failed\n", tests_passed, tests_failed);
    fflush(stdout);
    return tests_failed == 0 ? 0 : 1;
}
