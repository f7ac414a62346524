// Reports made on a library thread reach the app through the report executor, never from the
// worker that made them; the two reports of one finish come in one task, in order.
#include "manager/calls/StubbedManagerTest.hpp"

#include "model/VelkoraConfigurationsAccess.hpp"

#include "support/Gate.hpp"

#include <pthread.h>

#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

using namespace velkora;
using namespace nettest;
using velkora::testing::StubReply;
using velkora::testing::StubRequest;
using velkora::testing::Gate;

namespace {

// One delegate report as the recorder saw it: which callback ran, whether a response came with it,
// its error, and the identity and name of the thread that ran the callback.
struct Heard {
    bool isTrack = false;
    bool success = false;
    std::optional<NSError> error;
    std::thread::id thread;
    std::string threadName;
};

// Each callback is recorded under the mutex and wakes any waiter, since reports arrive on library
// threads while the test thread waits.
class ThreadRecorder : public VelkoraDelegate {
public:
    void trackResult(std::shared_ptr<const VelkoraTrackResponse> with, std::optional<NSError> and_) override {
        add(true, with != nullptr, std::move(and_));
    }
    void getIncentiveResult(std::shared_ptr<const VelkoraIncentiveResponse> with, std::optional<NSError> and_) override {
        add(false, with != nullptr, std::move(and_));
    }
    // True once at least `count` reports are in; false if 20 s pass first, which the test reports
    // as a failed assertion instead of hanging.
    bool waitFor(std::size_t count) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, 20s, [&] { return heard_.size() >= count; });
    }
    std::vector<Heard> heard() {
        std::lock_guard lock(mutex_);
        return heard_;
    }

private:
    void add(bool isTrack, bool success, std::optional<NSError> error) {
        // A 16-byte buffer is the limit `pthread_getname_np` works with on Linux, terminator
        // included; "velkora.report" is 14 characters, so the name checked below fits whole.
        char name[16] = {};
        pthread_getname_np(pthread_self(), name, sizeof name);
        std::lock_guard lock(mutex_);
        heard_.push_back(Heard{isTrack, success, std::move(error), std::this_thread::get_id(), name});
        changed_.notify_all();
    }
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Heard> heard_;
};


// Passing no traffic sources leaves the library unconfigured, which is how the test unconfigures
// it between request and reply.
VelkoraConfigurations configuration(std::optional<std::vector<std::string>> trafficSources) {
    return VelkoraConfigurationsAccess::make("1111", "client-a", std::nullopt, "visitor-a", false, std::nullopt,
                                             std::move(trafficSources), nullptr);
}

class ReportThreads : public StubbedManagerTest {};

// The incentive request is held in flight while the configuration is replaced, so its reply is
// handled by an unconfigured library and the tier rise in it cannot be tracked.
TEST_F(ReportThreads, ATierRiseRefusedAsNotConfiguredIsReportedBeforeItsIncentiveInOneReportTask) {
    services_.reply("/velkora/v1/config", StubReply::json(200, R"({"trackSessionPercent":0})"));
    services_.reply("/connectV1", StubReply::json(200, R"([{"engagement": {"id": "e", "operationId": "o"},
        "variant": {"name": "B", "isControl": false, "isEngagementVisible": true}}])"));
    services_.reply("/reporting/put/v3", StubReply::json(200, "{}"));
    // The reply raises the tier (none before); it is held until the library is unconfigured.
    Gate arrived;
    Gate release;
    // The handler runs on the stub's own thread: it signals that the request arrived, then blocks
    // until the test releases it.
    services_.replyWith("/getIncentiveV1", [&](const StubRequest&) {
        arrived.open();
        release.wait();
        return StubReply::json(200, R"({"expirationDate": 1700000000000, "incentiveId": 1,
            "currentTier": {"isFirstTier": true, "isLastTier": false, "index": 0, "threshold": 50,
            "previousThreshold": 0, "maxValue": 10, "minValue": 1, "id": "tier-0",
            "discountResult": {"value": 5, "type": 1}}})");
    });

    auto manager = makeManager();
    auto delegate = std::make_shared<ThreadRecorder>();

    manager->configure(configuration(std::vector<std::string>{"web"}), delegate);
    manager->getIncentive(VelkoraCart("cart-1", {}, 60.0, 60.0, 0), VelkoraPageType::cartPage,
                          function_text::getIncentive);
    ASSERT_TRUE(arrived.wait()) << "the incentive request was not sent";
    // No traffic sources: no longer configured when the reply comes in.
    manager->configure(configuration(std::nullopt), delegate);
    // Released only after the reconfigure above, so the reply is guaranteed to meet the
    // unconfigured state.
    release.open();

    ASSERT_TRUE(delegate->waitFor(2)) << "expected the tier-reached refusal and the incentive";
    const auto heard = delegate->heard();
    ASSERT_EQ(heard.size(), 2u);
    EXPECT_TRUE(heard[0].isTrack) << "the tier-reached report comes first";
    ASSERT_TRUE(heard[0].error.has_value());
    // The tier-reached track report is refused with the not-configured code.
    EXPECT_EQ(heard[0].error->code(), 4902) << heard[0].error->domain();
    EXPECT_FALSE(heard[1].isTrack);
    EXPECT_TRUE(heard[1].success);
    // Both reports must come from the report executor's thread, not from the worker that handled
    // the reply.
    for (const auto& report : heard) EXPECT_EQ(report.threadName, "velkora.report");
    EXPECT_EQ(heard[0].thread, heard[1].thread) << "the two reports of one finish came in two tasks";
}

}  // namespace
