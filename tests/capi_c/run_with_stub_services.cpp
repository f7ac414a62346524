// Runs the C test program against the HTTPS stub services, so that its shopper session goes
// through real exchanges, then checks what the services received from the session.
//
//     run_with_stub_services PATH_OF_THE_C_TEST
//
// Exits with the C test's status, or 1 when it passed but the services saw something wrong.
#include "support/ChildProcess.hpp"
#include "support/StubServices.hpp"
#include "tracking/Encryption.hpp"

#include "velkora_c_session.h"

#include <nlohmann/json.hpp>

#include <cstdio>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace {

using nlohmann::json;
using velkora::testing::StubReply;
using velkora::testing::StubRequest;
using velkora::testing::StubServices;

constexpr const char* kConfigPath = "/velkora/v1/config";
constexpr const char* kConnectPath = "/connectV1";
constexpr const char* kTrackPath = "/reporting/put/v3";
constexpr const char* kCollectPath = "/velkora/v1/collect";
constexpr const char* kIncentivePath = "/getIncentiveV1";

int failures = 0;

void expect(bool ok, const std::string& what) {
    if (!ok) {
        ++failures;
        std::fprintf(stderr, "services check failed: %s\n", what.c_str());
    }
}

template <class T>
std::string shown(const T& value) {
    return json(value).dump();
}

json parsed(const StubRequest& request) {
    return json::parse(request.body, nullptr, false);
}

/// The cart id of a connect or incentive request, and of a track request.
std::string cartOf(const json& body) {
    if (!body.is_object()) return "<no JSON>";
    if (body.contains("cart_id")) return body.value("cart_id", "");
    const auto cart = body.find("cart");
    return cart != body.end() && cart->is_object() ? cart->value("cartId", "") : "";
}

/// The requests to `path` for `cartId`, as JSON.
std::vector<json> bodiesFor(const StubServices& services, const std::string& path, const std::string& cartId) {
    std::vector<json> found;
    for (const auto& request : services.requests(path)) {
        json body = parsed(request);
        if (cartOf(body) == cartId) found.push_back(std::move(body));
    }
    return found;
}

/// The requests to `path` whose body satisfies `wanted`, as JSON.
std::vector<json> bodiesWhere(const StubServices& services, const std::string& path,
                              const std::function<bool(const json&)>& wanted) {
    std::vector<json> found;
    for (const auto& request : services.requests(path)) {
        json body = parsed(request);
        if (body.is_object() && wanted(body)) found.push_back(std::move(body));
    }
    return found;
}

/// The audience of a connect or incentive request; an empty object when it has none.
json audienceOf(const json& body) {
    const auto audience = body.find("audience");
    return audience != body.end() && audience->is_object() ? *audience : json::object();
}

/// The cart of a connect or incentive request; an empty object when it has none.
json cartRecordOf(const json& body) {
    const auto cart = body.find("cart");
    return cart != body.end() && cart->is_object() ? *cart : json::object();
}

// The texts of the page kinds; any other page name means a refused kind went out.
const std::set<std::string> kPageKindTexts = {
    "homePage",    "listingPage",      "productPage", "cartPage",       "searchPage",          "registrationPage",
    "paymentPage", "confirmationPage", "quickView",   "productSetPage", "productSetQuickView", "categoryPage",
    "subCategoryPage",
};

// The page kind of the calls with NULL records (VELKORA_PAGE_TYPE_HOME_PAGE): the session's
// only calls with it.
constexpr const char* kNullRecordsPage = "homePage";

// The members that a call's optional arguments fill, per event: all left out when the
// arguments are NULL. The order lines and the order carry the purchase's.
const std::map<std::string, std::vector<std::string>> kOptionalMembers = {
    {"PageView", {"referrer", "page_referrer", "coupon_code"}},
    {"WidgetMinimizeView", {"coupon_code"}},
    {"WidgetMaximizeView", {"coupon_code"}},
    {"CouponCopied", {"coupon_code"}},
    {"InsertCouponToCart", {"coupon_code"}},
    {"ClearCart", {"coupon_code"}},
    {"ItemAdded", {}},
    {"ItemRemoved", {}},
    {"OrderLine", {"tracking_id", "coupon_code"}},
    {"Order", {"tracking_id", "coupon_code"}},
};

/// A track record of a call whose optional arguments were all NULL.
void expectOptionalsLeftOut(const json& body, const std::string& calls) {
    const std::string event = body.value("event_type", "<none>");
    const auto members = kOptionalMembers.find(event);
    if (members == kOptionalMembers.end()) {
        expect(false, calls + ": an unexpected event: " + body.dump());
        return;
    }
    for (const auto& member : members->second) {
        expect(!body.contains(member), calls + ": " + member + " sent for a NULL argument: " + body.dump());
    }
    // A page view always applies one empty coupon, and NULL applied coupons leave a purchase's
    // at its empty text: present either way, and empty.
    if (event == "PageView" || event == "OrderLine" || event == "Order") {
        expect(body.contains("applied_coupon") && body["applied_coupon"] == "",
               calls + ": applied coupons: " + body.dump());
    }
}

std::multiset<std::string> eventTypes(const std::vector<json>& bodies) {
    std::multiset<std::string> types;
    for (const auto& body : bodies) types.insert(body.value("event_type", "<none>"));
    return types;
}

/// The calls given a NULL cart or product sent the empty ones: a cart without id, items or
/// amounts, a product without texts or amounts.
void checkNullRecords(const StubServices& services) {
    const auto tracks = bodiesWhere(services, kTrackPath, [](const json& body) {
        return body.value("cart_id", "<none>").empty() && body.value("retailer_visitor", "") == SESSION_CLIENT_ID &&
               body.value("page_type", "") == kNullRecordsPage;
    });
    const std::multiset<std::string> events = {"PageView",     "WidgetMinimizeView", "WidgetMaximizeView",
                                               "CouponCopied", "InsertCouponToCart", "ItemAdded",
                                               "ItemRemoved",  "Order",              "ClearCart"};
    expect(eventTypes(tracks) == events, "track events of the calls with NULL records: " + shown(eventTypes(tracks)));
    for (const auto& body : tracks) {
        expectOptionalsLeftOut(body, "the calls with NULL records");
        expect(body.value("items_quantity", -1) == 0 && body.value("cart_total_after_discount", -1) == 0,
               "the empty cart's amounts: " + body.dump());
        const std::string event = body.value("event_type", "");
        if (event == "ItemAdded" || event == "ItemRemoved") {
            expect(body.value("sku", "<none>").empty() && body.value("quantity", -1) == 0 &&
                       body.value("original_price", -1) == 0 && body.value("category", "<none>").empty(),
                   "the empty product: " + body.dump());
        }
        if (event == "Order") expect(body.value("purchase_amount", -1) == 0, "the empty cart's order: " + body.dump());
    }

    const json emptyCart = {{"cartId", ""}, {"items", json::array()}, {"quantity", 0}, {"subtotal", 0}, {"total", 0}};
    const auto ofTheseCalls = [](const json& body) {
        const json audience = audienceOf(body);
        return audience.value("userId", "") == SESSION_CLIENT_ID && audience.value("pageType", "") == kNullRecordsPage;
    };
    const auto connects = bodiesWhere(services, kConnectPath, ofTheseCalls);
    const auto incentives = bodiesWhere(services, kIncentivePath, ofTheseCalls);
    expect(connects.size() == events.size() + 1, "connect requests of the calls with NULL records: " +
                                                     std::to_string(connects.size()));
    expect(incentives.size() == 1, "incentive requests with a NULL cart: " + std::to_string(incentives.size()));
    for (const auto* bodies : {&connects, &incentives}) {
        for (const auto& body : *bodies) {
            expect(cartRecordOf(body) == emptyCart, "a NULL cart sent as: " + cartRecordOf(body).dump());
        }
    }
}

/// The purchases of carts made from NULL arguments: each cart's own records only, in which a
/// NULL id is the empty one, NULL items are none, and a NULL item is the empty product.
void checkCopiedCarts(const StubServices& services) {
    using Line = std::pair<std::string, int>;  // sku and quantity
    struct Purchase {
        const char* trackingId;
        const char* cartId;
        std::multiset<Line> lines;  // the sends are concurrent: their order is not kept
        int discountHundredths;
    };
    const Purchase purchases[] = {
        {SESSION_COPY_TRACKING_ID, SESSION_COPY_CART_ID, {{SESSION_COPY_SKU, SESSION_COPY_QUANTITY}, {"", 0}}, 0},
        {SESSION_EMPTY_CART_TRACKING_ID, "", {}, 0},
        {SESSION_DISCOUNTED_EMPTY_CART_TRACKING_ID, "", {}, static_cast<int>(SESSION_EMPTY_CART_DISCOUNT * 100)},
    };
    for (const auto& purchase : purchases) {
        const std::string id = purchase.trackingId;
        const auto bodies = bodiesWhere(services, kTrackPath,
                                        [&](const json& body) { return body.value("tracking_id", "") == id; });
        std::multiset<Line> lines;
        int orders = 0;
        for (const auto& body : bodies) {
            expect(body.value("cart_id", "<none>") == purchase.cartId, id + ": cart id: " + body.dump());
            const std::string event = body.value("event_type", "");
            if (event == "OrderLine") lines.emplace(body.value("sku", "<none>"), body.value("quantity", -1));
            if (event == "Order") {
                ++orders;
                expect(body.value("cart_discount_value", -1) == purchase.discountHundredths,
                       id + ": the cart's discount: " + body.dump());
            }
        }
        expect(orders == 1 && bodies.size() == purchase.lines.size() + 1,
               id + ": track events: " + shown(eventTypes(bodies)));
        expect(lines == purchase.lines, id + ": order lines (sku, quantity): " + shown(lines));
    }

    // The cart went out with both items in their order, the product freed before the call.
    const auto connects = bodiesFor(services, kConnectPath, SESSION_COPY_CART_ID);
    expect(connects.size() == 1, "connect requests of the copied cart: " + std::to_string(connects.size()));
    const json emptyProduct = {{"attributes", nullptr}, {"brand", ""},    {"categories", json::array()},
                               {"listPrice", 0},        {"price", 0},     {"productId", ""},
                               {"quantity", 0},         {"sku", ""}};
    for (const auto& body : connects) {
        const json items = cartRecordOf(body).value("items", json::array());
        expect(items.size() == 2 && items[0].value("sku", "") == SESSION_COPY_SKU &&
                   items[0].value("quantity", -1) == SESSION_COPY_QUANTITY && items[1] == emptyProduct,
               "the copied cart's items: " + items.dump());
    }
}

/// After the configure call with NULL_SETTERS_ACCOUNT_ID, the setters were called with NULL:
/// every request of that configuration carries the empty client id (no longer the one it was
/// given), attributes and traffic sources.
void checkNullSetters(const StubServices& services) {
    const auto ofThatConfiguration = [](const json& body) {
        return audienceOf(body).value("customerId", 0) == NULL_SETTERS_CUSTOMER_ID;
    };
    const auto connects = bodiesWhere(services, kConnectPath, ofThatConfiguration);
    const auto incentives = bodiesWhere(services, kIncentivePath, ofThatConfiguration);
    expect(!connects.empty() && !incentives.empty(),
           "requests after the NULL setters: " + std::to_string(connects.size()) + " connect, " +
               std::to_string(incentives.size()) + " incentive");
    for (const auto* bodies : {&connects, &incentives}) {
        for (const auto& body : *bodies) {
            const json audience = audienceOf(body);
            expect(audience.value("userId", "<none>").empty() &&
                       audience.value("attributes", json()) == json::object() &&
                       audience.value("trafficSources", json()) == json::array(),
                   "an audience after the NULL setters: " + audience.dump());
        }
    }
}

/// The session's second configuration gave its attribute key without values: the value went
/// out as the empty text. The first one's value went out as given.
void checkAttributesWithoutValues(const StubServices& services) {
    const json withValue = {{SESSION_ATTRIBUTE_KEY, SESSION_ATTRIBUTE_VALUE}};
    const json withoutValue = {{SESSION_ATTRIBUTE_KEY, ""}};
    int withoutValues = 0;
    for (const auto* path : {kConnectPath, kIncentivePath}) {
        for (const auto& body : services.requests(path)) {
            const json parsedBody = parsed(body);
            const json audience = audienceOf(parsedBody);
            if (audience.value("userId", "") != SESSION_CLIENT_ID) continue;
            const bool second = cartOf(parsedBody) == CALL_CART_ID;
            withoutValues += second ? 1 : 0;
            expect(audience.value("attributes", json()) == (second ? withoutValue : withValue),
                   "the session's attributes: " + audience.dump());
        }
    }
    expect(withoutValues > 0, "no request of the configuration with NULL attribute values");
}

/// Device statistics: the session is sampled once a configuration reply is in, after which
/// each page view with a page kind that has a case queues one "ViewStarted" record; "AppStarted"
/// goes with the first sampled one only. A refused page kind queues nothing.
void checkStatistics(const StubServices& services) {
    std::map<std::string, int> statistics;
    for (const auto& request : services.requests(kCollectPath)) {
        const json body = parsed(request);
        const auto text = body.is_object() && body.contains("data") && body["data"].is_string()
                              ? velkora::Encryption::decrypt(body["data"].get<std::string>())
                              : std::nullopt;
        const json payload = text ? json::parse(*text, nullptr, false) : json();
        ++statistics[payload.is_object() ? payload.value("eventType", "<none>") : "<unreadable>"];
        const std::string page = payload.is_object() ? payload.value("viewName", "<none>") : "<unreadable>";
        expect(kPageKindTexts.count(page) == 1, "a statistics record of page " + page);
    }
    expect(statistics["AppStarted"] == 1 && statistics["ViewStarted"] >= 1 &&
               statistics["ViewStarted"] <= SESSION_CONFIGURED_PAGE_VIEWS && statistics.size() == 2,
           "device statistics: " + shown(statistics));
}

/// The calls of the session each sent their request once, and nothing went to a wrong place.
void checkRequests(const StubServices& services) {
    const std::set<std::string> known = {kConfigPath, kConnectPath, kTrackPath, kCollectPath, kIncentivePath};
    std::map<std::string, int> perPath;
    for (const auto& request : services.requests()) {
        ++perPath[request.path];
        expect(known.count(request.path) == 1, "a request to " + request.path);
        expect(request.method == "POST", request.method + " " + request.path);
        expect(parsed(request).is_object(), "a body that is no JSON object on " + request.path);
    }
    for (const auto& path : known) expect(perPath[path] > 0, "no request to " + path);

    int sessionConfigs = 0;
    for (const auto& request : services.requests(kConfigPath)) {
        sessionConfigs += parsed(request).value("accountId", "") == SESSION_ACCOUNT_ID ? 1 : 0;
    }
    expect(sessionConfigs == SESSION_CONFIGURE_CALLS,
           "configuration requests of the session: " + std::to_string(sessionConfigs));

    // The session's own cart: each event once, plus the tier reached by its incentive reply;
    // each track and the incentive asked for the shopper's engagement first.
    const std::multiset<std::string> sessionEvents = {"PageView",           "ItemAdded",   "WidgetMaximizeView",
                                                      "CouponCopied",       "InsertCouponToCart",
                                                      "WidgetMinimizeView", "ItemRemoved", "ClearCart",
                                                      "TierReached"};
    const auto sessionTracks = eventTypes(bodiesFor(services, kTrackPath, SESSION_CART_ID));
    expect(sessionTracks == sessionEvents, "track events of the session's cart: " + shown(sessionTracks));
    const auto sessionIncentives = bodiesFor(services, kIncentivePath, SESSION_CART_ID).size();
    expect(sessionIncentives == 1, "incentive requests of the session's cart: " + std::to_string(sessionIncentives));
    const auto sessionConnects = bodiesFor(services, kConnectPath, SESSION_CART_ID).size();
    expect(sessionConnects == sessionEvents.size() + 1,
           "connect requests of the session's cart: " + std::to_string(sessionConnects));

    // The purchase of three items: one connect, a line per item and the order, carrying the
    // texts the C caller overwrote right after the call.
    const auto purchase = bodiesFor(services, kTrackPath, SESSION_PURCHASE_CART_ID);
    const auto purchaseConnects = bodiesFor(services, kConnectPath, SESSION_PURCHASE_CART_ID).size();
    expect(purchaseConnects == 1, "connect requests of the purchase: " + std::to_string(purchaseConnects));
    expect(purchase.size() == SESSION_ITEM_COUNT + 1, "track requests of the purchase: " +
                                                          std::to_string(purchase.size()));
    std::multiset<std::string> lineSkus;
    for (const auto& body : purchase) {
        if (body.value("event_type", "") == "OrderLine") lineSkus.insert(body.value("sku", ""));
        expect(body.value("tracking_id", "") == SESSION_TRACKING_ID, "purchase tracking id: " + body.dump());
        expect(body.value("coupon_code", "") == "SPRING15", "purchase coupon: " + body.dump());
        expect(body.value("applied_coupon", "") == "SPRING15, VIP", "purchase applied coupons: " + body.dump());
    }
    expect(lineSkus == std::multiset<std::string>{"sku-a", "sku-b", "sku-c"}, "order lines: " + shown(lineSkus));
    expect(eventTypes(purchase).count("Order") == 1, "purchase events: " + shown(eventTypes(purchase)));

    // The calls with every optional argument NULL: each sent once, the coupon left out.
    const auto bare = bodiesFor(services, kTrackPath, SESSION_BARE_CART_ID);
    const std::multiset<std::string> bareEvents = {"PageView",    "WidgetMinimizeView", "WidgetMaximizeView",
                                                   "CouponCopied", "InsertCouponToCart", "ItemAdded",
                                                   "ItemRemoved",  "OrderLine",          "OrderLine",
                                                   "OrderLine",    "Order",              "ClearCart"};
    expect(eventTypes(bare) == bareEvents, "track events of the calls with NULL texts: " + shown(eventTypes(bare)));
    for (const auto& body : bare) expectOptionalsLeftOut(body, "the calls with NULL texts");
    const auto bareIncentives = bodiesFor(services, kIncentivePath, SESSION_BARE_CART_ID).size();
    expect(bareIncentives == 1, "incentive requests with NULL texts: " + std::to_string(bareIncentives));

    checkNullRecords(services);
    checkCopiedCarts(services);
    checkNullSetters(services);
    checkAttributesWithoutValues(services);
    checkStatistics(services);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s PATH_OF_THE_C_TEST\n", argv[0]);
        return 2;
    }
    StubServices services;
    services.reply(kConfigPath, StubReply::json(200, R"({"trackSessionPercent":100})"));
    services.reply(kConnectPath, StubReply::json(200, R"([{"engagement": {"id": "eng-7", "operationId": "op-1"},
        "variant": {"name": "B", "isControl": false, "isEngagementVisible": true},
        "operation": {"id": "op-1", "name": "Spring"}}])"));
    services.reply(kTrackPath, StubReply::json(200, json{{"status", SESSION_TRACK_REPLY_STATUS}}.dump()));
    services.reply(kCollectPath, StubReply::json(200, "{}"));
    const json tier = {{"isFirstTier", true},
                       {"isLastTier", false},
                       {"index", SESSION_TIER_INDEX},
                       {"threshold", SESSION_TIER_THRESHOLD},
                       {"previousThreshold", 0},
                       {"maxValue", 10},
                       {"minValue", 1},
                       {"id", SESSION_TIER_ID},
                       {"discountResult", {{"value", SESSION_TIER_DISCOUNT}, {"type", 1}}}};
    const json incentive = {{"currentTier", tier},
                            {"expirationDate", SESSION_EXPIRATION_DATE},
                            {"incentiveId", SESSION_INCENTIVE_ID}};
    services.reply(kIncentivePath, StubReply::json(200, incentive.dump()));

    const int result = velkora::testing::runProgram({argv[1], services.hostPort(), StubServices::caFile()});
    services.stop();
    if (result != 0) return result;  // its own messages say what failed
    checkRequests(services);
    return failures == 0 ? 0 : 1;
}
