#pragma once

// Shared by the connect and incentive exchange tests: the stubbed services, records of one
// get-incentive call, and a log capture.

#include "network/NetworkTestSupport.hpp"

#include "engagement/VelkoraConnectParams.hpp"
#include "engagement/VelkoraIncentiveParams.hpp"
#include "model/VelkoraConfigurationsAccess.hpp"
#include "model/VelkoraErrorsValue.hpp"
#include "network/VelkoraHostEnvironment.hpp"
#include "platform/operations/OperationError.hpp"
#include "platform/operations/OperationLog.hpp"
#include "platform/storage/UserDefaults.hpp"

#include <velkora/VelkoraSettings.hpp>

#include <nlohmann/json.hpp>

#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace exchangetest {

using nlohmann::json;
using namespace velkora;
using namespace nettest;
using velkora::testing::StubReply;

inline constexpr const char* kConnectPath = "/connectV1";
inline constexpr const char* kIncentivePath = "/getIncentiveV1";

/// A connect reply element whose variant is not the control group, with engagement "eng-7".
inline const char* kEngagedElement = R"({"engagement": {"id": "eng-7", "operationId": "op-1",
        "triggers": [{"enabled": true, "value": 3, "triggerType": 1, "capping": null}]},
    "variant": {"name": "B", "isControl": false, "isEngagementVisible": true},
    "operation": {"id": "op-1", "name": "Spring"}})";

/// An incentive reply with a current tier.
inline const char* kIncentiveReply = R"({"currentTier": {"isFirstTier": true, "isLastTier": false, "index": 2,
        "threshold": 50, "previousThreshold": 0, "maxValue": 10, "minValue": 1, "id": "tier-2",
        "discountResult": {"value": 15, "type": 1}},
    "expirationDate": 1700000000000, "incentiveId": 42})";

/// The framework error kinds an exchange's error may be wrapped in, taken off.
inline std::optional<platform::Error> rootCause(std::optional<platform::Error> error) {
    for (;;) {
        if (const auto* carried = errorAs<platform::CancelledDependencyError>(error)) {
            error = carried->underlying();
        } else if (const auto* carried = errorAs<platform::FailedDependencyError>(error)) {
            error = carried->underlying();
        } else {
            return error;
        }
    }
}

inline std::optional<VelkoraErrors::Case> kindOf(const std::optional<platform::Error>& error) {
    if (!error) return std::nullopt;
    auto kind = asVelkoraErrors(*error);
    return kind ? std::optional(kind->kind()) : std::nullopt;
}

/// Collects the framework's log while it lives (logging switched on).
class LogCapture {
public:
    LogCapture() {
        platform::OperationLog::setSink([this](const platform::LogEntry& entry) {
            std::lock_guard lock(mutex_);
            entries_.push_back(entry);
        });
        platform::OperationLog::setEnabled(true);
    }
    ~LogCapture() {
        platform::OperationLog::setEnabled(false);
        platform::OperationLog::setSink({});
    }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<platform::LogEntry> entries() {
        std::lock_guard lock(mutex_);
        return entries_;
    }
    std::size_t count(platform::LogSeverity severity) {
        std::size_t found = 0;
        for (const auto& entry : entries()) found += entry.severity == severity ? 1 : 0;
        return found;
    }

private:
    std::mutex mutex_;
    std::vector<platform::LogEntry> entries_;
};

/// The stubbed services, a host environment on the test's own keychain, a phone, and the
/// records of one get-incentive call as the manager makes them.
class ExchangeTest : public StubbedNetworkTest {
protected:
    ExchangeTest() {
        settings_.update([](VelkoraSettings& s) { s.deviceIdiom = VelkoraDeviceIdiom::phone; });
    }

    static VelkoraCart cart(double total = 64.48, std::string cartId = "cart-9") {
        return VelkoraCart(std::move(cartId),
                           {VelkoraProduct("a", "p-a", 19.99, 24.5, "Acme", {"shoes", "sale"},
                                           std::map<std::string, std::string>{{"size", "42"}}, 2),
                            VelkoraProduct("b", "p-b", 20.0, 20.0, "", {}, std::nullopt, 1)},
                           total, 59.98, 3, /*discountValue, never sent*/ 5.0);
    }

    std::shared_ptr<VelkoraIncentiveParams> incentiveRecord(VelkoraCart c = cart()) {
        auto record = VelkoraIncentiveParams::make(std::move(c), VelkoraPageType::cartPage, configuration_);
        EXPECT_TRUE(record);
        return record;
    }

    velkora::testing::TempDir defaultsDir_;
    platform::UserDefaults defaults_{defaultsDir_.path() / "defaults.json"};
    VelkoraConfigurations configuration_ = VelkoraConfigurationsAccess::make(
        "1234", "u7", std::nullopt, "visitor-1", false, std::map<std::string, std::string>{{"tier", "gold"}},
        std::vector<std::string>{"email", "push"}, &defaults_);
    std::shared_ptr<const VelkoraHostEnvironment> environment_ =
        std::make_shared<const VelkoraHostEnvironment>(VelkoraHostEnvironment::Source{}, &keychain_);
};

}  // namespace exchangetest
