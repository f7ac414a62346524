/*
 * Gives the track exchange tests one fixture class built on StubbedNetworkTest, plus free helpers.
 * The path constants name the stub routes that tests script and then read back. rootCause, kindOf
 * and statusOf pull a library error kind or an HTTP status out of an operation's error, and bodies
 * parses what the stub received. TrackExchangeTest owns a temporary defaults store and a
 * configuration kept in it, and builds tracking records, connect records and task builders that
 * all share one host environment and replyQueue_. Members are initialised in declaration order, so
 * defaultsDir_ exists before defaults_ opens its file, and defaults_ exists before configuration_
 * takes its address.
 */
#pragma once

// Shared by the track and statistics exchange tests: the stubbed services, a configuration,
// tracking records as the manager builds them, and the connect replies the tests script.

#include "network/NetworkTestSupport.hpp"

#include "engagement/VelkoraConnectParams.hpp"
#include "engagement/VelkoraConnectTaskBuilder.hpp"
#include "model/HTTPStatusError.hpp"
#include "model/VelkoraAudience.hpp"
#include "model/VelkoraConfigurationsAccess.hpp"
#include "model/VelkoraErrorsValue.hpp"
#include "network/VelkoraHostEnvironment.hpp"
#include "platform/operations/OperationError.hpp"
#include "platform/storage/UserDefaults.hpp"
#include "tracking/VelkoraTrackParams.hpp"
#include "tracking/VelkoraTrackTaskBuilder.hpp"
#include "tracking/records/TrackingFixtures.hpp"

#include <velkora/VelkoraSettings.hpp>

#include <nlohmann/json.hpp>

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tracktest {

using nlohmann::json;
using namespace velkora;
using namespace nettest;
using velkora::testing::StubReply;

// Route paths on the stub services: tests pass them to services_.reply to script an answer, and to
// requests or bodies to read back what arrived.
inline constexpr const char* kConnectPath = "/connectV1";
inline constexpr const char* kTrackPath = "/reporting/put/v3";
inline constexpr const char* kCollectPath = "/velkora/v1/collect";

/// A connect reply naming operation "Spring" (id "op-1") and variant "B".
inline const char* kEngagedReply = R"([{"engagement": {"id": "eng-7", "operationId": "op-1"},
    "variant": {"name": "B", "isControl": false, "isEngagementVisible": true},
    "operation": {"id": "op-1", "name": "Spring"}}])";

/// The wire keys a record takes from a connect reply.
inline const std::vector<std::string> kConnectKeys = {"eligible", "sample_group", "operation_name", "operation_id"};

/// The error with the framework's dependency wrappers taken off.
inline std::optional<platform::Error> rootCause(std::optional<platform::Error> error) {
    // Loops rather than unwrapping once because the wrappers can nest; each pass peels one
    // CancelledDependencyError or FailedDependencyError, and the first error that matches neither
    // is returned as it is.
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

// Empty both for no error and for an error asVelkoraErrors does not recognise, so a test can
// compare the result with an optional expected case in one EXPECT_EQ.
inline std::optional<VelkoraErrors::Case> kindOf(const std::optional<platform::Error>& error) {
    if (!error) return std::nullopt;
    auto kind = asVelkoraErrors(*error);
    return kind ? std::optional(kind->kind()) : std::nullopt;
}

// Empty unless the error is an HTTPStatusError, so an expectation of no status and an expectation
// of status 500 are told apart.
inline std::optional<int> statusOf(const std::optional<platform::Error>& error) {
    const auto* status = errorAs<HTTPStatusError>(error);
    return status ? std::optional(status->statusCode()) : std::nullopt;
}

/// The bodies received on `path`, parsed.
inline std::vector<json> bodies(const velkora::testing::StubServices& services, const std::string& path) {
    std::vector<json> result;
    // json::parse throws on a body that is not JSON, which fails the calling test instead of
    // skipping that request.
    for (const auto& request : services.requests(path)) result.push_back(json::parse(request.body));
    return result;
}

/// The stubbed services, a host environment on the test's own keychain and records of one
/// shopper as the manager builds them.
class TrackExchangeTest : public StubbedNetworkTest {
protected:
    // This body runs after every member below has been initialised, so only objects made from here
    // on are made under the phone idiom.
    TrackExchangeTest() {
        settings_.update([](VelkoraSettings& s) { s.deviceIdiom = VelkoraDeviceIdiom::phone; });
    }

    // Price and list price are the same value, so a cart of these products has equal totals before
    // and after discount.
    static VelkoraProduct product(std::string sku, double listPrice = 20.0, std::int32_t quantity = 1) {
        return VelkoraProduct(sku, "p-" + sku, listPrice, listPrice, "Acme", {"shoes"}, std::nullopt, quantity);
    }

    // Works both totals out as price times quantity over the items; with the defaults, one product
    // "a" at 20.0 with quantity 1, the cart is "cart-9" with total 20.0 and quantity 1.
    static VelkoraCart cart(std::string cartId = "cart-9", std::vector<VelkoraProduct> items = {product("a")}) {
        double total = 0;
        std::int32_t quantity = 0;
        for (const auto& item : items) {
            total += item.price() * item.quantity();
            quantity += item.quantity();
        }
        return VelkoraCart(std::move(cartId), std::move(items), total, total, quantity);
    }

    std::shared_ptr<VelkoraTrackParams> record(VelkoraEventType event, const VelkoraCart& c) {
        // Every record is a cart-page record with no incentive reply, on the same fake device and
        // shop bundle and with configuration_, so callers choose only the event and the cart.
        return std::make_shared<VelkoraTrackParams>(event, VelkoraPageTypeString::cartPage, c, nullptr, configuration_,
                                                    velkora::testing::fakeDevice("iPhone15,2"),
                                                    velkora::testing::shopBundle());
    }

    /// The records of a completed purchase: one order line per item, then the order.
    std::vector<std::shared_ptr<VelkoraTrackParams>> purchase(const VelkoraCart& c) {
        std::vector<std::shared_ptr<VelkoraTrackParams>> records;
        for (const auto& item : c.items()) {
            auto line = record(VelkoraEventType::orderLinePixel, c);
            // Each order line carries its own item's sku, quantity and list price as the original
            // price.
            line->setSku(item.sku());
            line->setQuantity(item.quantity());
            line->setOriginalPrice(item.listPrice());
            records.push_back(line);
        }
        auto order = record(VelkoraEventType::orderPixel, c);
        // Only the closing order record gets a tracking id, which lets tests tell it apart from
        // the order lines.
        order->setTrackingId("order-1");
        records.push_back(order);
        return records;
    }

    VelkoraConnectParams connectRecord(const VelkoraCart& c) {
        // The audience is keyed by the cart's id and the cart page, under the same configuration
        // as the tracking records.
        return VelkoraConnectParams(VelkoraAudience(c.cartId(), VelkoraPageTypeString::cartPage, configuration_), c);
    }

    std::shared_ptr<VelkoraConnectTaskBuilder> connectBuilder() {
        auto builder = std::make_shared<VelkoraConnectTaskBuilder>(environment_);
        // Both builders get replyQueue_; the builder test in TrackSendTest checks that queue()
        // reports the queue that was set.
        builder->setQueue(replyQueue_);
        return builder;
    }

    std::shared_ptr<VelkoraTrackTaskBuilder> trackBuilder() {
        auto builder = std::make_shared<VelkoraTrackTaskBuilder>(environment_);
        builder->setQueue(replyQueue_);
        return builder;
    }

    velkora::testing::TempDir defaultsDir_;
    // The defaults file lives inside defaultsDir_, which is declared first, so the directory is
    // created before the store and destroyed after it.
    platform::UserDefaults defaults_{defaultsDir_.path() / "defaults.json"};
    // Account "1234", client "u7", no temporary client id and visitor "visitor-1"; it is given the
    // address of defaults_, which is already constructed because it is declared just above.
    VelkoraConfigurations configuration_ =
        VelkoraConfigurationsAccess::make("1234", "u7", std::nullopt, "visitor-1", false, std::nullopt,
                                          std::vector<std::string>{"email"}, &defaults_);
    // Built from a default Source on the base fixture's keychain_; every builder this fixture
    // makes shares this one environment.
    std::shared_ptr<const VelkoraHostEnvironment> environment_ =
        std::make_shared<const VelkoraHostEnvironment>(VelkoraHostEnvironment::Source{}, &keychain_);
};

}  // namespace tracktest
