// Incentive calls are answered in turn: the next one starts only once the one before has kept
// its reply, since it compares its own reply's tier with that one.
#include "manager/calls/StubbedManagerTest.hpp"

#include "engagement/VelkoraHandleIncentiveEventOperation.hpp"
#include "model/VelkoraConfigurationsAccess.hpp"

#include <velkora/VelkoraIncentiveResponse.hpp>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <set>

using namespace velkora;
using namespace nettest;
using velkora::testing::StubReply;

namespace {

class IncentiveReports : public VelkoraDelegate {
public:
    void getIncentiveResult(std::shared_ptr<const VelkoraIncentiveResponse> with, std::optional<NSError> and_) override {
        std::lock_guard lock(mutex_);
        replies_.push_back(with);
        if (and_) failures_.push_back(and_->localizedDescription());
        changed_.notify_all();
    }
    bool waitFor(std::size_t count) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(30), [&] { return replies_.size() >= count; });
    }
    std::vector<std::shared_ptr<const VelkoraIncentiveResponse>> replies() {
        std::lock_guard lock(mutex_);
        return replies_;
    }
    std::vector<std::string> failures() {
        std::lock_guard lock(mutex_);
        return failures_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::shared_ptr<const VelkoraIncentiveResponse>> replies_;
    std::vector<std::string> failures_;
};

std::string replyWithTier(int index) {
    return nlohmann::json{{"expirationDate", 1700000000000LL},
                          {"incentiveId", 40 + index},
                          {"currentTier",
                           {{"isFirstTier", index == 0},
                            {"isLastTier", false},
                            {"index", index},
                            {"threshold", 50},
                            {"previousThreshold", 0},
                            {"maxValue", 10},
                            {"minValue", 1},
                            {"id", "tier-" + std::to_string(index)},
                            {"discountResult", {{"value", 5}, {"type", 1}}}}}}
        .dump();
}

class IncentiveOrder : public StubbedManagerTest {};

TEST_F(IncentiveOrder, TheNextCallStartsOnlyOnceTheReplyBeforeIsKept) {
    services_.reply("/velkora/v1/config", StubReply::json(200, R"({"trackSessionPercent":0})"));
    services_.reply("/connectV1", StubReply::json(200, R"([{"engagement": {"id": "e", "operationId": "o"},
        "variant": {"name": "B", "isControl": false, "isEngagementVisible": true}}])"));
    services_.reply("/reporting/put/v3", StubReply::json(200, "{}"));
    services_.replySequence("/getIncentiveV1",
                            {StubReply::json(200, replyWithTier(0)), StubReply::json(200, replyWithTier(1))});

    auto queue = std::make_shared<VelkoraSDKQueue>();
    std::vector<std::shared_ptr<platform::Operation>> calls;  // written before the queue runs them
    struct Seen {
        int listed = 0;   // of the two calls, those still in the queue
        int waiting = 0;  // of the two calls, those waiting for their turn
    };
    std::mutex mutex;
    std::vector<Seen> seen;
    // Called as each finished call is applied; the first one looks at both calls. Either may
    // take the first turn.
    auto look = [&] {
        const auto held = queue->operations();
        std::lock_guard lock(mutex);
        Seen now;
        for (const auto& call : calls) {
            if (std::find(held.begin(), held.end(), call) != held.end()) ++now.listed;
            if (call->isPending()) ++now.waiting;
        }
        seen.push_back(now);
    };
    auto manager = makeManager({.queue = queue, .willStoreIncentiveReply = look});
    auto delegate = std::make_shared<IncentiveReports>();
    manager->configure(VelkoraConfigurationsAccess::make("1234", std::string("client"), std::nullopt,
                                                         std::string("visitor"), false, std::nullopt,
                                                         std::vector<std::string>{"web"}, nullptr),
                       delegate);

    // Both calls are queued before either runs, so the second waits for the first one's turn.
    queue->setSuspended(true);
    const VelkoraCart cart("cart-1", {}, 60.0, 60.0, 0);
    manager->getIncentive(cart, VelkoraPageType::cartPage, function_text::getIncentive);
    manager->getIncentive(cart, VelkoraPageType::cartPage, function_text::getIncentive);
    {
        std::lock_guard lock(mutex);
        for (const auto& operation : queue->operations()) {
            if (std::dynamic_pointer_cast<VelkoraHandleIncentiveEventOperation>(operation)) calls.push_back(operation);
        }
        ASSERT_EQ(calls.size(), 2u);
    }
    queue->setSuspended(false);

    ASSERT_TRUE(delegate->waitFor(2)) << "the calls were not reported";
    EXPECT_TRUE(delegate->failures().empty());
    {
        std::lock_guard lock(mutex);
        ASSERT_EQ(seen.size(), 2u);
        EXPECT_EQ(seen[0].listed, 2) << "the call left its turn before its reply was kept";
        EXPECT_EQ(seen[0].waiting, 1) << "the next call ran before the reply before it was kept";
    }
    // The replies are kept in the order the calls ran: the later one, with the higher tier.
    std::set<std::int64_t> tiers;
    for (const auto& reply : delegate->replies()) {
        ASSERT_TRUE(reply && reply->currentTier());
        tiers.insert(reply->currentTier()->index());
    }
    EXPECT_EQ(tiers, (std::set<std::int64_t>{0, 1}));
    const auto kept = manager->lastReceivedIncentiveResposne();
    ASSERT_TRUE(kept && kept->currentTier());
    EXPECT_EQ(kept->currentTier()->index(), 1);
    // Each rise, from none to 0 and from 0 to 1, sends one tier-reached record.
    ASSERT_TRUE(services_.waitForRequests("/reporting/put/v3", 2));
    std::size_t tierReached = 0;
    for (const auto& request : services_.requests("/reporting/put/v3")) {
        if (nlohmann::json::parse(request.body).value("event_type", "") == "TierReached") ++tierReached;
    }
    EXPECT_EQ(tierReached, 2u);
}

}  // namespace
