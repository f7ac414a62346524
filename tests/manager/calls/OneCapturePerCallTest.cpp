// Each public call reads the manager once: a configure call on another thread may decide which
// configuration a call uses, but never give one call's record and audience two configurations.
#include "manager/calls/StubbedManagerTest.hpp"

#include "model/VelkoraConfigurationsAccess.hpp"
#include "network/VelkoraRemoteConfigurationsOperation.hpp"

#include <nlohmann/json.hpp>

#include <atomic>
#include <map>
#include <thread>

using namespace velkora;
using namespace nettest;
using velkora::testing::StubReply;

namespace {

class CountingDelegate : public VelkoraDelegate {
public:
    void trackResult(std::shared_ptr<const VelkoraTrackResponse> with, std::optional<NSError>) override {
        ++reports;
        if (with) ++successes;
    }
    void getIncentiveResult(std::shared_ptr<const VelkoraIncentiveResponse> with, std::optional<NSError>) override {
        ++reports;
        if (with) ++successes;
    }
    std::atomic<int> reports{0};
    std::atomic<int> successes{0};
};

VelkoraConfigurations configuration(const std::string& account, const std::string& client,
                                    std::optional<std::vector<std::string>> trafficSources) {
    return VelkoraConfigurationsAccess::make(account, client, std::nullopt, "visitor-of-" + client, false, std::nullopt,
                                             std::move(trafficSources), nullptr);
}

/// "client of account" as an audience or a record names it.
std::string audienceOf(const nlohmann::json& audience) {
    return audience["userId"].get<std::string>() + " of " + std::to_string(audience["customerId"].get<std::int64_t>());
}

class OneCapturePerCall : public StubbedManagerTest {};

TEST_F(OneCapturePerCall, AConfigureRacingTrackAndIncentiveCallsNeverMixesTwoConfigurations) {
    services_.reply("/velkora/v1/config", StubReply::json(200, R"({"trackSessionPercent":0})"));
    services_.reply("/connectV1", StubReply::json(200, R"([{"engagement": {"id": "e", "operationId": "o"},
        "variant": {"name": "B", "isControl": false, "isEngagementVisible": true}}])"));
    services_.reply("/reporting/put/v3", StubReply::json(200, "{}"));
    services_.reply("/getIncentiveV1", StubReply::json(200, R"({"expirationDate": 1700000000000, "incentiveId": 1})"));

    auto queue = std::make_shared<VelkoraSDKQueue>();
    auto manager = makeManager({.queue = queue});
    auto delegate = std::make_shared<CountingDelegate>();
    // Calls made under `b` are refused as not configured; under `a` they are sent.
    const auto a = configuration("1111", "client-a", std::vector<std::string>{"web"});
    const auto b = configuration("2222", "client-b", std::nullopt);

    constexpr int kCalls = 60;
    int calls = 0;
    // Three rounds, and more until some calls fell under a: calls that all met b show nothing.
    for (int round = 0; round < 10 && (round < 3 || delegate->successes == 0); ++round) {
        // The calls only build records and queue operations while the queue is held.
        queue->setSuspended(true);
        manager->configure(a, delegate);
        std::atomic<bool> calling{true};
        std::atomic<bool> started{false};
        std::thread configuring([&] {
            for (int i = 0; calling; ++i) {
                manager->configure(i % 2 ? a : b, delegate);
                started = true;
            }
        });
        while (!started) std::this_thread::yield();
        for (int i = 0; i < kCalls; ++i, ++calls) {
            const VelkoraCart cart("cart-" + std::to_string(calls), {}, 10.0, 10.0, 0);
            if (i % 3 == 2) {
                manager->getIncentive(cart, VelkoraPageType::cartPage, function_text::getIncentive);
            } else {
                manager->trackCopyCoupon(VelkoraPageType::cartPage, cart, "C", function_text::trackCopyCoupon);
            }
        }
        calling = false;
        configuring.join();
        // Only the calls' exchanges go out: the fetches of the configure calls are dropped.
        for (const auto& operation : queue->operations()) {
            if (dynamic_cast<VelkoraRemoteConfigurationsOperation*>(operation.get()) != nullptr) operation->cancel();
        }
        queue->setSuspended(false);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (delegate->reports < calls && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        ASSERT_EQ(delegate->reports.load(), calls);
    }

    // Whatever was sent is configuration a's, audience and record alike.
    const std::string expected = "client-a of 1111";
    std::map<std::string, std::string> audienceByCart;
    int mixed = 0;
    for (const auto& request : services_.requests("/connectV1")) {
        const auto audience = nlohmann::json::parse(request.body)["audience"];
        audienceByCart[audience["cartId"].get<std::string>()] = audienceOf(audience);
        if (audienceOf(audience) != expected || audience["trafficSources"] != nlohmann::json::array({"web"})) ++mixed;
    }
    EXPECT_EQ(audienceByCart.size(), static_cast<std::size_t>(delegate->successes.load()));
    for (const auto& request : services_.requests("/reporting/put/v3")) {
        const auto record = nlohmann::json::parse(request.body);
        const std::string client = record["retailer_visitor"].get<std::string>() + " of " +
                                   std::to_string(record["affiliate_id"].get<std::int64_t>());
        if (client != expected || audienceByCart[record["cart_id"].get<std::string>()] != expected) ++mixed;
    }
    for (const auto& request : services_.requests("/getIncentiveV1")) {
        const auto audience = nlohmann::json::parse(request.body)["audience"];
        if (audienceOf(audience) != expected || audience["trafficSources"] != nlohmann::json::array({"web"})) ++mixed;
    }
    EXPECT_EQ(mixed, 0) << "requests that mixed two configurations";
    EXPECT_GT(delegate->successes.load(), 0) << "no call was made under a";
}

}  // namespace
