#pragma once

// Whole flows through the facade's shared manager against the HTTPS stub services. Each file
// in tests/e2e is its own process, so each starts with a fresh shared manager.

#include "manager/VelkoraManager.hpp"
#include "manager/VelkoraSDKQueue.hpp"
#include "platform/operations/OperationQueue.hpp"
#include "network/VelkoraRemoteConfigurationResponse.hpp"
#include "support/CallsOver.hpp"
#include "support/StubServices.hpp"
#include "support/TempDir.hpp"

#include <velkora/Velkora.hpp>

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace e2e {

using namespace std::chrono_literals;
using nlohmann::json;
using velkora::testing::StubReply;
using velkora::testing::StubServices;

inline constexpr const char* kConfigPath = "/velkora/v1/config";
inline constexpr const char* kConnectPath = "/connectV1";
inline constexpr const char* kIncentivePath = "/getIncentiveV1";
inline constexpr const char* kTrackPath = "/reporting/put/v3";
inline constexpr const char* kCollectPath = "/velkora/v1/collect";

/// A connect reply that engages the shopper (not the control group).
inline const char* kEngagedConnect = R"([{"engagement": {"id": "eng-7", "operationId": "op-1"},
    "variant": {"name": "B", "isControl": false, "isEngagementVisible": true},
    "operation": {"id": "op-1", "name": "Spring"}}])";

/// An incentive reply whose current tier has `index`; none gives a reply without a current tier.
inline std::string incentiveReply(std::optional<int> index) {
    json reply = {{"expirationDate", 1700000000000LL}, {"incentiveId", 42}};
    if (index) {
        reply["currentTier"] = {{"isFirstTier", *index == 0},
                                {"isLastTier", false},
                                {"index", *index},
                                {"threshold", 50 * (*index + 1)},
                                {"previousThreshold", 50 * *index},
                                {"maxValue", 10},
                                {"minValue", 1},
                                {"id", "tier-" + std::to_string(*index)},
                                {"discountResult", {{"value", 5 * (*index + 1)}, {"type", 1}}}};
    }
    return reply.dump();
}

/// How long a check that no further report comes waits for one, once the expected reports are in.
inline constexpr std::chrono::milliseconds kQuietWindow = 50ms;

/// One delegate callback.
struct Report {
    bool isTrack = false;
    std::shared_ptr<const velkora::VelkoraTrackResponse> track;
    std::shared_ptr<const velkora::VelkoraIncentiveResponse> incentive;
    std::optional<velkora::NSError> error;
    std::thread::id thread;
};

/// Keeps every callback and lets a test wait for them.
class Recorder : public velkora::VelkoraDelegate {
public:
    void trackResult(std::shared_ptr<const velkora::VelkoraTrackResponse> with,
                     std::optional<velkora::NSError> and_) override {
        add(Report{true, std::move(with), nullptr, std::move(and_), std::this_thread::get_id()});
    }
    void getIncentiveResult(std::shared_ptr<const velkora::VelkoraIncentiveResponse> with,
                            std::optional<velkora::NSError> and_) override {
        add(Report{false, nullptr, std::move(with), std::move(and_), std::this_thread::get_id()});
    }

    /// Waits until `count` reports have arrived in all; false when 20 s ran out first.
    bool waitFor(std::size_t count, std::chrono::milliseconds timeout = 20s) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, timeout, [&] { return reports_.size() >= count; });
    }
    std::vector<Report> reports() {
        std::lock_guard lock(mutex_);
        return reports_;
    }
    std::size_t count() {
        std::lock_guard lock(mutex_);
        return reports_.size();
    }
    /// The reports so far, which are then forgotten.
    std::vector<Report> take() {
        std::lock_guard lock(mutex_);
        return std::exchange(reports_, {});
    }
    /// Once the `count` reports expected are in: waits a quiet window for one more, then takes
    /// them all, so that the caller's count shows a report too many.
    std::vector<Report> takeOnceQuiet(std::size_t count) {
        waitFor(count + 1, kQuietWindow);
        return take();
    }
    /// Waits for exactly one more report after those taken, and returns it.
    Report next() {
        EXPECT_TRUE(waitFor(1)) << "no report arrived";
        auto taken = take();
        EXPECT_EQ(taken.size(), 1u);
        return taken.empty() ? Report{} : taken.front();
    }

private:
    void add(Report report) {
        std::lock_guard lock(mutex_);
        reports_.push_back(std::move(report));
        changed_.notify_all();
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Report> reports_;
};

/// The services and settings of one test process: every host at the stubs, storage in a
/// scratch folder. Made once per process and kept, since library threads may use them until exit.
class Environment {
public:
    static Environment& shared() {
        static auto* environment = new Environment();
        return *environment;
    }

    StubServices& services() { return services_; }

    /// The JSON bodies received on `path`, in order of arrival.
    std::vector<json> bodies(const std::string& path) {
        std::vector<json> result;
        for (const auto& request : services_.requests(path)) result.push_back(json::parse(request.body));
        return result;
    }
    /// The track bodies whose "event_type" is `eventType`.
    std::vector<json> trackBodies(const std::string& eventType) {
        std::vector<json> result;
        for (auto& body : bodies(kTrackPath)) {
            if (body.value("event_type", "") == eventType) result.push_back(std::move(body));
        }
        return result;
    }

    /// Configures the shared manager and waits until the remote configuration, which the
    /// services answer with `trackSessionPercent`, has been applied. Without a delegate the
    /// facade's configure call that takes none is made (it clears the delegate).
    void configure(velkora::VelkoraConfigurations configuration, std::shared_ptr<velkora::VelkoraDelegate> delegate,
                   int trackSessionPercent) {
        services_.reply(kConfigPath,
                        StubReply::json(200, R"({"trackSessionPercent":)" + std::to_string(trackSessionPercent) + "}"));
        auto& manager = velkora::VelkoraManager::manager();
        const auto before = manager.remoteConfigurations();
        if (delegate) {
            velkora::VelkoraSDK::configure(std::move(configuration), std::move(delegate));
        } else {
            velkora::VelkoraSDK::configure(std::move(configuration));
        }
        ASSERT_TRUE(remoteConfigurationReplaced(before)) << "the remote configuration was not applied";
    }

    /// Waits until the shared manager's remote configuration is another than `before`: a reply
    /// is applied on its own queue after its fetch has finished. False when `patience` ran out.
    static bool remoteConfigurationReplaced(
        const std::shared_ptr<const velkora::VelkoraRemoteConfigurationResponse>& before,
        std::chrono::milliseconds patience = 20s) {
        auto& manager = velkora::VelkoraManager::manager();
        const auto deadline = std::chrono::steady_clock::now() + patience;
        while (manager.remoteConfigurations() == before && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(5ms);
        }
        return manager.remoteConfigurations() != before;
    }

    /// Waits until the calls on the shared queue are over: their operations have handed their
    /// reports over, each to the delegate in force then, so none reaches a later test's delegate.
    /// An operation that had left the queue already may still be at it, and a report handed
    /// over may still be on its way: tests wait for their reports themselves too.
    static void drain(std::chrono::milliseconds patience = 20s) {
        EXPECT_TRUE(velkora::testing::callsOver(*velkora::VelkoraSDKQueue::sdkQueue(), patience));
    }

private:
    Environment() {
        services_.reply(kConnectPath, StubReply::json(200, kEngagedConnect));
        services_.reply(kTrackPath, StubReply::json(200, "{}"));
        services_.reply(kCollectPath, StubReply::json(200, "{}"));
        services_.reply(kIncentivePath, StubReply::json(200, incentiveReply(0)));
        services_.reply(kConfigPath, StubReply::json(200, R"({"trackSessionPercent":0})"));
        services_.useForSettings();
        auto settings = velkora::VelkoraSettings::current();
        settings.storageDirectory = storage().str();
        velkora::VelkoraSettings::set(settings);
    }

    // The environment is never destroyed (the library may use it while the process exits), but
    // its storage folder is removed when the process ends.
    static velkora::testing::TempDir& storage() {
        static velkora::testing::TempDir directory;
        return directory;
    }

    StubServices services_;
};

/// A configuration that counts as configured: a client id and a traffic-source list.
inline velkora::VelkoraConfigurations configuredConfiguration(std::string clientId = "client-1") {
    return velkora::VelkoraConfigurations("1234", std::move(clientId), std::nullopt, "visitor-1", false,
                                          std::map<std::string, std::string>{{"tier", "gold"}},
                                          std::vector<std::string>{"email"});
}

inline velkora::VelkoraProduct product(std::string sku, double price, double listPrice, std::int32_t quantity,
                                       std::vector<std::string> categories = {}) {
    return velkora::VelkoraProduct(std::move(sku), "p-" + sku, price, listPrice, "Acme", std::move(categories),
                                   std::nullopt, quantity);
}

/// The default error conversion of a library error kind: its position in the list of kinds.
inline void expectDefaultConverted(const std::optional<velkora::NSError>& error, long code) {
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->domain(), "Velkora.VelkoraErrors");
    EXPECT_EQ(error->code(), code);
}

}  // namespace e2e
