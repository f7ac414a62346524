// One try of the allocation sweep, in a fresh process: makes one public call with its N-th
// allocation on the calling thread failing, then checks that the process goes on, that the call
// was dropped or reported an error the README names, and that the same call works once memory
// is back.
//
//     velkora_allocation_sweep_app CALL N HOST:PORT CA_FILE STORAGE_DIRECTORY
//     velkora_allocation_sweep_app --list
//
// Exit status: 0 when the N-th allocation failed and every check held; 10 when the call made
// fewer than N allocations (the sweep of that call is over) and every check held; anything else
// is a failure, said on stderr. stdout says how many allocations the call made.
#include "allocsweep/FailingAllocator.hpp"
#include "support/FinishWaiter.hpp"

#include "manager/VelkoraSDKQueue.hpp"
#include "platform/dispatch/CallbackExecutor.hpp"
#include "support/StubSettings.hpp"

#include <velkora/Velkora.hpp>
#include <velkora/velkora.h>

#include <curl/curl.h>

#include <execinfo.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace velkora;
using namespace std::chrono_literals;

[[noreturn]] void fail(const std::string& what) {
    std::fprintf(stderr, "%s\n", what.c_str());
    std::fflush(stderr);
    std::_Exit(1);
}

// ---- Reports, from the C++ delegate and the C one alike --------------------------------

struct Reports {
    std::mutex mutex;
    std::condition_variable changed;
    int successes = 0;
    std::vector<std::pair<std::string, std::int64_t>> errors;

    void success() {
        std::lock_guard lock(mutex);
        ++successes;
        changed.notify_all();
    }
    void error(std::string domain, std::int64_t code) {
        std::lock_guard lock(mutex);
        errors.emplace_back(std::move(domain), code);
        changed.notify_all();
    }
    int successCount() {
        std::lock_guard lock(mutex);
        return successes;
    }
    std::size_t count() {
        std::lock_guard lock(mutex);
        return static_cast<std::size_t>(successes) + errors.size();
    }
    /// Waits for a success beyond `seen`.
    bool waitForSuccessAfter(int seen, std::chrono::seconds patience) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, patience, [&] { return successes > seen; });
    }
    /// Waits for a report, a success or an error.
    bool waitForOne(std::chrono::seconds patience) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, patience, [&] { return successes > 0 || !errors.empty(); });
    }
};

Reports reports;

class Delegate : public VelkoraDelegate {
public:
    void trackResult(std::shared_ptr<const VelkoraTrackResponse> with, std::optional<NSError> and_) override {
        record(with != nullptr, and_);
    }
    void getIncentiveResult(std::shared_ptr<const VelkoraIncentiveResponse> with,
                            std::optional<NSError> and_) override {
        record(with != nullptr, and_);
    }

private:
    static void record(bool succeeded, const std::optional<NSError>& error) {
        if (succeeded) reports.success();
        if (error) reports.error(error->domain(), error->code());
    }
};

void cTrackResult(void*, const velkora_track_response* response, const velkora_error* error) {
    if (response != nullptr) reports.success();
    if (error != nullptr) reports.error(velkora_error_domain(error), velkora_error_code(error));
}

// A call that replaces the delegate is done or dropped whole: the refusal of a page kind without
// a case, made on the calling thread, then reaches exactly one of the delegate set before it and
// the new one. While that is probed, the refusals are counted apart from the reports.
std::atomic<bool> probing{false};
std::atomic<int> previousHits{0};
std::atomic<int> newHits{0};

void previousIncentiveResult(void*, const velkora_incentive_response*, const velkora_error*) { ++previousHits; }
const velkora_delegate previousDelegate{nullptr, nullptr, previousIncentiveResult};

bool replacedWhole() {
    previousHits = 0;
    newHits = 0;
    probing = true;
    velkora_get_incentive(nullptr, 3);
    probing = false;
    return previousHits + newHits == 1;
}

void cIncentiveResult(void*, const velkora_incentive_response* response, const velkora_error* error) {
    if (probing) {
        ++newHits;
        return;
    }
    if (response != nullptr) reports.success();
    if (error != nullptr) reports.error(velkora_error_domain(error), velkora_error_code(error));
}

const velkora_delegate cDelegate{nullptr, cTrackResult, cIncentiveResult};
const auto cppDelegate = std::make_shared<Delegate>();

// What a call may report when memory ran out inside it (the README's table of errors).
bool isOutOfMemoryError(const std::pair<std::string, std::int64_t>& error) {
    return (error.first == VelkoraOperationErrorDomain && error.second == 1) ||
           (error.first == NSURLErrorDomain && error.second == NSURLErrorUnknown);
}

// ---- Records the calls use, made before the allocation is armed ------------------------

// Longer than a short-string buffer: every copy of it allocates, as with most real account ids.
constexpr const char* kAccountId = "retailer-account-000123";
// The C calls' texts likewise: converting them allocates.
constexpr const char* kLongCoupon = "SPRING-SALE-COUPON-0001";
constexpr const char* kLongReferrer = "https://shop.example/landing";

VelkoraConfigurations configuration() {
    return VelkoraConfigurations(kAccountId, std::string("client-1"), std::nullopt, std::nullopt, false, std::nullopt,
                                 std::vector<std::string>{"email"});
}

VelkoraProduct product() {
    return VelkoraProduct("sku-1", "product-1", 19.99, 24.99, "Brand", {"shoes"}, std::nullopt, 1);
}

VelkoraCart cart() { return VelkoraCart("cart-1", {product()}, 19.99, 19.99, 1); }

struct CRecords {
    velkora_configurations* configuration;
    velkora_product* product;
    velkora_cart* cart;
};

CRecords& cRecords() {
    static CRecords records = [] {
        const char* sources[] = {"email"};
        const char* categories[] = {"shoes"};
        CRecords r{};
        r.configuration = velkora_configurations_create(kAccountId, "client-1", nullptr, nullptr, false, nullptr, nullptr,
                                                        0, sources, 1);
        r.product = velkora_product_create("sku-1", "product-1", 19.99, 24.99, "Brand", categories, 1, nullptr,
                                           nullptr, 0, 1);
        const velkora_product* items[] = {r.product};
        r.cart = velkora_cart_create("cart-1", items, 1, 19.99, 19.99, 1);
        if (!r.configuration || !r.product || !r.cart) fail("the C records could not be made");
        return r;
    }();
    return records;
}

// ---- The calls -------------------------------------------------------------------------

// How a call shows that it did its work.
enum class Outcome {
    report,  // one report to the delegate: a success once memory is back
    effect,  // `works` tells whether the call, made without a failure, took effect
};

struct Call {
    const char* name;
    std::function<void()> prepare;  // run before arming: what the call needs first
    // Makes the call's arguments (the app's own allocations, never failed) and returns the call,
    // which is made once with the failure armed and once without.
    std::function<std::function<void()>()> make;
    Outcome outcome;
    std::function<bool()> works = {};  // for Outcome::effect: made after the unarmed call
    std::function<bool()> whole = {};  // when given: made after the armed call, true unless it was half done
};

void configureCpp() { VelkoraSDK::configure(configuration(), cppDelegate); }
void configureC() { velkora_configure_with_delegate(cRecords().configuration, &cDelegate); }

// A track call made after `call`, whose success shows the library configured and reporting.
bool trackSucceeds() {
    const int seen = reports.successCount();
    VelkoraSDK::trackCopyCoupon(VelkoraPageType::cartPage, cart(), std::string("C1"));
    return reports.waitForSuccessAfter(seen, 20s);
}
bool cTrackSucceeds() {
    const int seen = reports.successCount();
    velkora_track_copy_coupon(7, cRecords().cart, "C1");
    return reports.waitForSuccessAfter(seen, 20s);
}

// A call whose arguments need nothing made (C texts, the C records, small texts).
template <class F>
std::function<std::function<void()>()> plain(F call) {
    return [call] { return std::function<void()>(call); };
}

template <class Made, class Free>
Call recordCall(const char* name, std::function<Made*()> make, Free release) {
    auto made = std::make_shared<std::vector<Made*>>();
    // Room for both results is made before arming: the app's own allocations never fail.
    return Call{name, [=] { cRecords(); made->reserve(2); }, plain([=] { made->push_back(make()); }),
                Outcome::effect, [=] {
                    // The armed call may have given NULL; the unarmed one must not.
                    const bool ok = made->back() != nullptr;
                    for (auto* m : *made) release(m);
                    return ok;
                }};
}

// VelkoraSettings::set applies all fields or none: three hosts, each longer than a short string.
constexpr std::array<std::string VelkoraSettings::*, 3> kSweptHosts = {
    &VelkoraSettings::preproductionServer, &VelkoraSettings::defaultTrackingServer, &VelkoraSettings::tolvermark};
constexpr const char* kSweptHost = "sweep-unused-host.example:4443";
std::size_t settingsHosts() {
    const auto now = VelkoraSettings::current();
    std::size_t changed = 0;
    for (auto field : kSweptHosts) changed += now.*field == kSweptHost ? 1 : 0;
    return changed;
}

// VelkoraSettings::set applies all fields or none, and answers which.
Call settingsSetCall() {
    auto applied = std::make_shared<bool>(false);  // made by the app, before the call is armed
    return Call{"VelkoraSettings::set", [] {},
                [=] {
                    auto changed = VelkoraSettings::current();
                    for (auto field : kSweptHosts) changed.*field = kSweptHost;
                    return std::function<void()>([=] { *applied = VelkoraSettings::set(changed); });
                },
                Outcome::effect, [=] { return *applied && settingsHosts() == kSweptHosts.size(); },
                [=] {
                    const auto changed = settingsHosts();
                    return (changed == 0 && !*applied) || (changed == kSweptHosts.size() && *applied);
                }};
}

template <class Setter>
Call settingCall(const char* name, Setter set, std::string VelkoraSettings::*field, const char* value) {
    return Call{name, [] {}, plain([=] { set(value); }), Outcome::effect,
                [=] { return VelkoraSettings::current().*field == value; }};
}

// A C settings setter that answers whether its change is in force: it must answer true exactly
// when the setting holds the new value.
template <class Value>
Call answeringSettingCall(const char* name, bool (*set)(Value), Value VelkoraSettings::*field, Value value) {
    auto answer = std::make_shared<bool>(false);  // made by the app, before the call is armed
    auto inForce = [=] { return VelkoraSettings::current().*field == value; };
    return Call{name, [] {}, [=] { return std::function<void()>([=] { *answer = set(value); }); }, Outcome::effect,
                [=] { return *answer && inForce(); }, [=] { return *answer == inForce(); }};
}

// A track call of the C++ facade that takes a page kind, a cart and a coupon code.
using CouponCall = void (*)(VelkoraPageType, VelkoraCart, std::optional<std::string>);
Call couponCall(const char* name, CouponCall track) {
    return Call{name, configureCpp,
                [track] {
                    return std::function<void()>([track, c = cart()]() mutable {
                        track(VelkoraPageType::cartPage, std::move(c), std::string("C1"));
                    });
                },
                Outcome::report};
}

using ProductCall = void (*)(VelkoraPageType, VelkoraCart, VelkoraProduct);
Call productCall(const char* name, ProductCall track) {
    return Call{name, configureCpp,
                [track] {
                    return std::function<void()>([track, c = cart(), p = product()]() mutable {
                        track(VelkoraPageType::productPage, std::move(c), std::move(p));
                    });
                },
                Outcome::report};
}

std::vector<Call> calls() {
    std::vector<Call> table = {
        // C++
        {"setDelegate", [] { VelkoraSDK::configure(configuration()); },
         plain([] { VelkoraSDK::setDelegate(cppDelegate); }), Outcome::effect, trackSucceeds},
        {"setClientId", configureCpp, plain([] { VelkoraSDK::setClientId("client-2", false); }), Outcome::effect,
         trackSucceeds},
        {"setAttributes", configureCpp,
         [] {
             return std::function<void()>([a = std::map<std::string, std::string>{{"key", "value"}}]() mutable {
                 VelkoraSDK::setAttributes(std::move(a));
             });
         },
         Outcome::effect, trackSucceeds},
        {"setTrafficSources", configureCpp,
         [] {
             return std::function<void()>([l = std::vector<std::string>{"sms"}]() mutable {
                 VelkoraSDK::setTrafficSources(std::move(l));
             });
         },
         Outcome::effect, trackSucceeds},
        {"configure", [] {},
         [] {
             return std::function<void()>([c = configuration()]() mutable {
                 VelkoraSDK::configure(std::move(c));
                 VelkoraSDK::setDelegate(cppDelegate);
             });
         },
         Outcome::effect, trackSucceeds},
        {"configureWithDelegate", [] {},
         [] {
             return std::function<void()>(
                 [c = configuration()]() mutable { VelkoraSDK::configure(std::move(c), cppDelegate); });
         },
         Outcome::effect, trackSucceeds},
        {"trackPageView", configureCpp,
         [] {
             return std::function<void()>([c = cart()]() mutable {
                 VelkoraSDK::trackPageView(VelkoraPageType::productPage, std::move(c), std::string("ref"),
                                           std::nullopt, std::string("C1"), true);
             });
         },
         Outcome::report},
        couponCall("trackMinimizeView", VelkoraSDK::trackMinimizeView),
        couponCall("trackMaximizeView", VelkoraSDK::trackMaximizeView),
        couponCall("trackCopyCoupon", VelkoraSDK::trackCopyCoupon),
        couponCall("trackInsertCouponToCart", VelkoraSDK::trackInsertCouponToCart),
        productCall("trackItemAddedToCart", VelkoraSDK::trackItemAddedToCart),
        productCall("trackItemRemovedFromCart", VelkoraSDK::trackItemRemovedFromCart),
        {"trackCompletedPurchase", configureCpp,
         [] {
             return std::function<void()>([c = cart(), coupons = std::vector<std::string>{"C1"}]() mutable {
                 VelkoraSDK::trackCompletedPurchase(VelkoraPageType::confirmationPage, std::move(c),
                                                    std::string("order-1"), std::string("C1"), std::move(coupons),
                                                    2.5, false);
             });
         },
         Outcome::report},
        couponCall("trackClearCart", VelkoraSDK::trackClearCart),
        {"getIncentive", configureCpp,
         [] {
             return std::function<void()>(
                 [c = cart()]() mutable { VelkoraSDK::getIncentive(std::move(c), VelkoraPageType::cartPage); });
         },
         Outcome::report},
        {"VelkoraIncentiveResponse::fromJSON", [] {},
         plain([] {
             (void)VelkoraIncentiveResponse::fromJSON(
                 R"({"expirationDate": 1, "incentiveId": 2, "a": [[[{"b": [1]}]]]})");
         }),
         Outcome::effect,
         [] { return VelkoraIncentiveResponse::fromJSON(R"({"expirationDate": 1, "incentiveId": 2})") != nullptr; }},
        {"VelkoraTrackResponse::fromJSON", [] {},
         plain([] { (void)VelkoraTrackResponse::fromJSON(R"({"status": 1, "a": [[{}]]})"); }), Outcome::effect,
         [] { return VelkoraTrackResponse::fromJSON(R"({"status": 1})").has_value(); }},
        {"VelkoraIncentiveResult::fromJSON", [] {},
         plain([] { (void)VelkoraIncentiveResult::fromJSON(R"({"value": 5, "type": 1, "a": [[{}]]})"); }),
         Outcome::effect, [] { return VelkoraIncentiveResult::fromJSON(R"({"value": 5, "type": 1})").has_value(); }},

        settingsSetCall(),

        // C
        {"velkora_set_delegate", [] { velkora_configure_with_delegate(cRecords().configuration, &previousDelegate); },
         plain([] { velkora_set_delegate(&cDelegate); }), Outcome::effect, cTrackSucceeds, replacedWhole},
        {"velkora_set_client_id", configureC, plain([] { velkora_set_client_id("client-2", false); }),
         Outcome::effect, cTrackSucceeds},
        {"velkora_set_attributes", configureC, plain([] {
             const char* keys[] = {"key"};
             const char* values[] = {"value"};
             velkora_set_attributes(keys, values, 1);
         }),
         Outcome::effect, cTrackSucceeds},
        {"velkora_set_traffic_sources", configureC, plain([] {
             const char* list[] = {"sms"};
             velkora_set_traffic_sources(list, 1);
         }),
         Outcome::effect, cTrackSucceeds},
        {"velkora_configure", [] { cRecords(); }, plain([] {
             velkora_configure(cRecords().configuration);
             velkora_set_delegate(&cDelegate);
         }),
         Outcome::effect, cTrackSucceeds},
        {"velkora_configure_with_delegate",
         [] { velkora_configure_with_delegate(cRecords().configuration, &previousDelegate); }, plain(configureC),
         Outcome::effect, cTrackSucceeds, replacedWhole},
        {"velkora_track_page_view", configureC,
         plain([] { velkora_track_page_view(2, cRecords().cart, kLongReferrer, nullptr, kLongCoupon, true); }),
         Outcome::report},
        {"velkora_track_copy_coupon", configureC, plain([] { velkora_track_copy_coupon(7, cRecords().cart, kLongCoupon); }),
         Outcome::report},
        {"velkora_track_item_added_to_cart", configureC,
         plain([] { velkora_track_item_added_to_cart(2, cRecords().cart, cRecords().product); }), Outcome::report},
        {"velkora_track_completed_purchase", configureC, plain([] {
             const char* coupons[] = {kLongCoupon, "SPRING-SALE-COUPON-0002"};
             velkora_track_completed_purchase(8, cRecords().cart, "order-000000000001", kLongCoupon, coupons, 2, 2.5,
                                              false);
         }),
         Outcome::report},
        {"velkora_get_incentive", configureC, plain([] { velkora_get_incentive(cRecords().cart, 7); }),
         Outcome::report},
        recordCall<velkora_configurations>(
            "velkora_configurations_create",
            [] {
                const char* keys[] = {"key"};
                const char* values[] = {"value"};
                const char* list[] = {"email"};
                return velkora_configurations_create(kAccountId, "client-1", "temp-1", "visitor-1", false, keys, values, 1,
                                                     list, 1);
            },
            velkora_configurations_free),
        recordCall<velkora_product>(
            "velkora_product_create",
            [] {
                const char* categories[] = {"shoes"};
                const char* keys[] = {"size"};
                const char* values[] = {"9"};
                return velkora_product_create("sku-1", "product-1", 19.99, 24.99, "Brand", categories, 1, keys, values,
                                              1, 1);
            },
            velkora_product_free),
        recordCall<velkora_cart>(
            "velkora_cart_create_with_discount",
            [] {
                const velkora_product* items[] = {cRecords().product};
                return velkora_cart_create_with_discount("cart-1", items, 1, 19.99, 19.99, 1, 2.0);
            },
            velkora_cart_free),
        recordCall<const velkora_incentive_response>(
            "velkora_incentive_response_from_json",
            [] {
                return velkora_incentive_response_from_json(
                    R"({"expirationDate": 1, "incentiveId": 2, "currentTier": {"isFirstTier": true, "isLastTier": false,
                        "index": 0, "threshold": 1, "previousThreshold": 0, "maxValue": 1, "minValue": 0, "id": "t",
                        "metadata": {"k": "v"}, "discountResult": {"value": 5, "type": 1}},
                        "cartEligibleItems": [{"sku": "s", "productId": "p", "price": 1, "listPrice": 1, "brand": "b",
                        "categories": ["c"], "quantity": 1}], "extra": [[[{"deep": [1, 2, {"x": "y"}]}]]]})");
            },
            velkora_incentive_response_release),
        recordCall<const velkora_track_response>(
            "velkora_track_response_from_json",
            [] { return velkora_track_response_from_json(R"({"status": 1, "extra": [[{"x": [1]}]]})"); },
            velkora_track_response_release),
        settingCall("velkora_settings_set_storage_directory", velkora_settings_set_storage_directory,
                    &VelkoraSettings::storageDirectory, "/tmp/velkora-sweep-unused-storage-folder"),
        settingCall("velkora_settings_set_ca_file", velkora_settings_set_ca_file, &VelkoraSettings::caFile,
                    "/tmp/velkora-sweep-unused-ca-file.pem"),
        settingCall("velkora_settings_set_default_server", velkora_settings_set_default_server,
                    &VelkoraSettings::defaultServer, "sweep.example:4443"),
        settingCall("velkora_settings_set_reachability_probe_url", velkora_settings_set_reachability_probe_url,
                    &VelkoraSettings::reachabilityProbeURL, "https://sweep.example/probe"),
        answeringSettingCall("velkora_settings_set_request_time_limit", velkora_settings_set_request_time_limit,
                             &VelkoraSettings::requestTimeLimitSeconds, 7.5),
        answeringSettingCall<std::uint64_t>("velkora_settings_set_maximum_reply_bytes",
                                            velkora_settings_set_maximum_reply_bytes,
                                            &VelkoraSettings::maximumReplyBytes, 3u << 20),
    };
    return table;
}

// Until the call's operations have run their did-finish observers and their reports were handed
// out. An operation that left the queue before is not waited for: the caller waits for its report.
void waitUntilQuiet(velkora::testing::FinishWaiter& finishes) {
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    if (!finishes.waitForQueue(*VelkoraSDKQueue::sdkQueue(), deadline)) fail("the call's operations did not finish");
    while (platform::CallbackExecutor::shared().waitingCount() != 0) {
        if (std::chrono::steady_clock::now() > deadline) fail("the call's reports were not taken");
        std::this_thread::sleep_for(1ms);
    }
    // A report taken by a thread of the executor reaches the delegate next: a second one would
    // come within this window.
    std::this_thread::sleep_for(20ms);
}

}  // namespace

int main(int argc, char** argv) {
    sweep::reportTerminations();
    if (argc == 2 && std::strcmp(argv[1], "--list") == 0) {
        for (const auto& call : calls()) std::printf("%s\n", call.name);
        return 0;
    }
    if (argc != 6) {
        std::fprintf(stderr, "usage: %s CALL N HOST:PORT CA_FILE STORAGE_DIRECTORY | --list\n", argv[0]);
        return 2;
    }
    const std::string name = argv[1];
    const long failAt = std::atol(argv[2]);
    velkora::testing::useStubServicesSettings(argv[3], argv[4], std::string(argv[5]));

    auto table = calls();
    const Call* chosen = nullptr;
    for (const auto& call : table) {
        if (name == call.name) chosen = &call;
    }
    if (chosen == nullptr) fail("no call named " + name);

    // The TLS library cannot start again once an allocation failed inside its own one-time start,
    // and stays unusable for the process (the README says so); that start is made here first, as
    // an app that must outlive such a failure does.
    if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) fail("the transport could not start");
    velkora::testing::FinishWaiter finishes;
    chosen->prepare();
    auto armedCall = chosen->make();
    sweep::armAllocations(failAt);
    armedCall();
    const long made = sweep::disarmAllocations();
    std::printf("%ld\n", made);
    std::fflush(stdout);
    if (chosen->whole && !chosen->whole()) {
        fail("the call was left half done (no delegate heard of a refusal), or said it did what it did not");
    }

    if (chosen->outcome == Outcome::report) {
        // Its one report is posted once its operations have left the queue.
        if (!reports.waitForOne(20s)) fail("the call was not reported within 20 s");
        waitUntilQuiet(finishes);
        if (const auto heard = reports.count(); heard != 1) {
            fail("the call was reported " + std::to_string(heard) + " times, not once");
        }
        const int seen = reports.successCount();
        chosen->make()();
        if (!reports.waitForSuccessAfter(seen, 20s)) fail("the same call made again was not reported as a success");
    } else {
        chosen->make()();
        if (!chosen->works()) fail("the same call made again did not take effect");
    }
    waitUntilQuiet(finishes);
    std::lock_guard lock(reports.mutex);
    for (const auto& error : reports.errors) {
        if (!isOutOfMemoryError(error)) {
            fail("reported " + error.first + " " + std::to_string(error.second) +
                 ", which is not an error that the README names for no memory");
        }
    }
    return made < failAt ? 10 : 0;
}
