/*
 * Answers the five service endpoints with fixed replies, except the incentive endpoint, whose
 * reply is worked out from the request's cart total against a ladder of three tiers. The
 * constructor registers one script per path with the stub services. tiers() is a function-local
 * static read by both the incentive handler and tierJSON, so every reply sees the same thresholds.
 * The wait and count helpers only read the stub services' request log, either polling it or
 * tallying it by path.
 */
#include "DemoServices.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <thread>

namespace demo {

namespace {

using nlohmann::json;
using velkora::testing::StubReply;
using velkora::testing::StubRequest;

// These paths key both the scripts and requestCounts, which lists them in this order.
constexpr const char* kConfigPath = "/velkora/v1/config";
constexpr const char* kConnectPath = "/connectV1";
constexpr const char* kIncentivePath = "/getIncentiveV1";
constexpr const char* kTrackPath = "/reporting/put/v3";
constexpr const char* kCollectPath = "/velkora/v1/collect";

// Every session is sampled, and no host is named, so the library keeps using the settings'.
constexpr const char* kRemoteConfiguration = R"({"trackSessionPercent": 100})";

// The shopper is in variant B of the spring operation, which shows its engagement.
constexpr const char* kConnectReply = R"([{"engagement": {"id": "eng-7", "operationId": "op-1",
        "triggers": [{"enabled": true, "value": 3, "triggerType": 1, "capping": null}]},
    "variant": {"name": "B", "isControl": false, "isEngagementVisible": true},
    "operation": {"id": "op-1", "name": "Spring"}}])";

constexpr std::int64_t kIncentiveId = 42;
constexpr std::int64_t kExpirationDate = 1767225600000;  // 2026-01-01, in milliseconds

// `position` is a zero-based index into tiers() and must be below its size; "index" is reported
// one-based. minValue is the tier's own threshold and maxValue the next tier's threshold, or its
// own for the last tier. For example, position 1 (Silver) gives index 2, previousThreshold 50,
// minValue 100, maxValue 200, and neither first nor last.
json tierJSON(std::size_t position) {
    const auto& all = DemoServices::tiers();
    const auto& tier = all[position];
    const bool last = position + 1 == all.size();
    return {
        {"isFirstTier", position == 0},
        {"isLastTier", last},
        {"index", position + 1},
        {"threshold", tier.threshold},
        {"previousThreshold", position == 0 ? 0 : all[position - 1].threshold},
        {"minValue", tier.threshold},
        {"maxValue", last ? tier.threshold : all[position + 1].threshold},
        {"id", tier.id},
        {"metadata", {{"label", tier.label}}},
        {"discountResult", {{"type", 0}, {"value", tier.discount}}},
    };
}

// The tier the cart's total reaches, the next one, and the cart's items as the eligible ones.
StubReply incentiveReply(const StubRequest& request) {
    // Parsing without exceptions turns a malformed body into a discarded value, which is not an
    // object, so the handler answers 400 instead of throwing.
    const json body = json::parse(request.body, nullptr, false);
    const json cart = body.is_object() ? body.value("cart", json()) : json();
    if (!cart.is_object() || !cart.contains("total") || !cart["total"].is_number()) {
        return StubReply::json(400, R"({"error": "the request names no cart total"})");
    }
    const double total = cart["total"].get<double>();
    const auto& all = DemoServices::tiers();
    // Counts thresholds from the bottom and relies on their ascending order. A total of 149.99
    // passes 50 and 100 and stops at 200, so reached is 2: currentTier Silver, nextTier Gold. A
    // total of 30 gives 0, so there is no currentTier. A total of 250 gives 3, so there is no
    // nextTier.
    std::size_t reached = 0;  // tiers reached
    while (reached < all.size() && total >= all[reached].threshold) ++reached;

    json reply = json::object();
    if (reached > 0) reply["currentTier"] = tierJSON(reached - 1);
    if (reached < all.size()) reply["nextTier"] = tierJSON(reached);
    reply["expirationDate"] = kExpirationDate;
    reply["incentiveId"] = kIncentiveId;
    // Echoes the cart's items as the eligible ones; a missing or non-array "items" becomes an
    // empty list.
    const json items = cart.value("items", json::array());
    reply["cartEligibleItems"] = items.is_array() ? items : json::array();
    reply["pageEligibleItems"] = json::array();
    return StubReply::json(200, reply.dump());
}

}  // namespace

// Thresholds must rise from one tier to the next, or the counting loop in incentiveReply stops
// early.
const std::vector<DemoServices::Tier>& DemoServices::tiers() {
    static const std::vector<Tier> all = {
        {50, 5, "tier-bronze", "Bronze"},
        {100, 10, "tier-silver", "Silver"},
        {200, 15, "tier-gold", "Gold"},
    };
    return all;
}

DemoServices::DemoServices() {
    services_.reply(kConfigPath, StubReply::json(200, kRemoteConfiguration));
    services_.reply(kConnectPath, StubReply::json(200, kConnectReply));
    services_.replyWith(kIncentivePath, incentiveReply);
    services_.reply(kTrackPath, StubReply::json(200, "{}"));
    services_.reply(kCollectPath, StubReply::json(200, "{}"));
}

// True as soon as one request to the configuration path has been logged, including one logged
// before this call.
bool DemoServices::waitForConfigurationFetch(std::chrono::milliseconds timeout) const {
    return services_.waitForRequests(kConfigPath, 1, timeout);
}

// Polls the log size every 20 ms, and each change restarts the quiet window. With quiet at 300 ms
// and requests at 100 ms and 250 ms, it returns at about 550 ms. Nothing tells the caller whether
// quiet or the deadline ended the wait.
void DemoServices::waitUntilQuiet(std::chrono::milliseconds quiet,
                                  std::chrono::steady_clock::time_point deadline) const {
    auto count = services_.requests().size();
    auto lastChange = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() < deadline && std::chrono::steady_clock::now() - lastChange < quiet) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        const auto now = services_.requests().size();
        if (now != count) {
            count = now;
            lastChange = std::chrono::steady_clock::now();
        }
    }
}

// Seeded with all five paths at zero, so endpoints never hit still show up. Paths without a script
// are appended in the order they first appear.
std::vector<std::pair<std::string, std::size_t>> DemoServices::requestCounts() const {
    std::vector<std::pair<std::string, std::size_t>> counts;
    for (const char* path : {kConfigPath, kConnectPath, kIncentivePath, kTrackPath, kCollectPath}) {
        counts.emplace_back(path, 0);
    }
    for (const auto& request : services_.requests()) {
        auto it = std::find_if(counts.begin(), counts.end(), [&](const auto& c) { return c.first == request.path; });
        if (it == counts.end()) {
            counts.emplace_back(request.path, 1);
        } else {
            ++it->second;
        }
    }
    return counts;
}

}  // namespace demo
