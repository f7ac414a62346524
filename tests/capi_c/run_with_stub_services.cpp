// Runs the C test program against the HTTPS stub services, so that its shopper session goes
// through real exchanges, then checks what the services received from the session.
//
//     run_with_stub_services PATH_OF_THE_C_TEST
//
// Exits with the C test's status, or 1 when it passed but the services saw something wrong.
#include "support/StubServices.hpp"
#include "tracking/Encryption.hpp"

#include "velkora_c_session.h"

#include <nlohmann/json.hpp>

#include <cerrno>
#include <cstdio>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <spawn.h>
#include <sys/wait.h>

extern char** environ;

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

std::multiset<std::string> eventTypes(const std::vector<json>& bodies) {
    std::multiset<std::string> types;
    for (const auto& body : bodies) types.insert(body.value("event_type", "<none>"));
    return types;
}

int runChild(const char* path, const std::string& host, const std::string& caFile) {
    std::string program = path;
    std::string hostArgument = host;
    std::string caArgument = caFile;
    char* argv[] = {program.data(), hostArgument.data(), caArgument.data(), nullptr};
    pid_t child = -1;
    if (const int error = posix_spawn(&child, path, nullptr, nullptr, argv, environ); error != 0) {
        std::fprintf(stderr, "cannot start %s: error %d\n", path, error);
        return 2;
    }
    int status = 0;
    while (waitpid(child, &status, 0) < 0) {
        if (errno != EINTR) {
            std::perror("waitpid");
            return 2;
        }
    }
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    std::fprintf(stderr, "%s ended by signal %d\n", path, WIFSIGNALED(status) ? WTERMSIG(status) : -1);
    return 1;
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
    for (const auto& body : bare) {
        expect(!body.contains("coupon_code") && body.value("tracking_id", "").empty(),
               "a NULL text that was sent: " + body.dump());
    }
    const auto bareIncentives = bodiesFor(services, kIncentivePath, SESSION_BARE_CART_ID).size();
    expect(bareIncentives == 1, "incentive requests with NULL texts: " + std::to_string(bareIncentives));

    // Device statistics: the session is sampled once the configuration reply is in. That comes
    // after its first page view, which follows the configure call at once, and long before
    // the page views of the later phases. "AppStarted" goes with the first sampled one only.
    std::map<std::string, int> statistics;
    for (const auto& request : services.requests(kCollectPath)) {
        const json body = parsed(request);
        const auto text = body.is_object() && body.contains("data") && body["data"].is_string()
                              ? velkora::Encryption::decrypt(body["data"].get<std::string>())
                              : std::nullopt;
        const json payload = text ? json::parse(*text, nullptr, false) : json();
        ++statistics[payload.is_object() ? payload.value("eventType", "<none>") : "<unreadable>"];
    }
    expect(statistics["AppStarted"] == 1 && statistics["ViewStarted"] >= 1 && statistics.size() == 2,
           "device statistics: " + shown(statistics));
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
    services.reply(kTrackPath, StubReply::json(200, "{}"));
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

    const int result = runChild(argv[1], services.hostPort(), StubServices::caFile());
    services.stop();
    if (result != 0) return result;  // its own messages say what failed
    checkRequests(services);
    return failures == 0 ? 0 : 1;
}
