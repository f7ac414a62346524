/*
 * Exercises `VelkoraManager` on its own, without any stub service: each test builds a manager from
 * `testDependencies`, with the log off and a fixed UUID, and watches what the delegate hears.
 * `RecordingDelegate` stores every report with its calling thread, so a test can tell a
 * synchronous refusal from a queued one. `allCalls` drives every track and incentive entry point
 * with the same page kind, so each rule is checked against all ten calls. The suite points the
 * reachability probe at a hostless URL, so queued work fails at once instead of reaching the
 * network.
 */
#include "manager/VelkoraManager.hpp"
#include "manager/VelkoraSDKQueue.hpp"
#include "model/VelkoraConfigurationsAccess.hpp"
#include "model/VelkoraErrorDomain.hpp"
#include "platform/operations/OperationLog.hpp"
#include "platform/operations/OperationQueue.hpp"
#include "tracking/VelkoraCollectDeviceStatisticsOperation.hpp"
#include "tracking/VelkoraHandleTrackEventOperation.hpp"

#include <velkora/VelkoraSettings.hpp>

#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <regex>
#include <set>
#include <thread>
#include <vector>

using namespace velkora;

namespace {

// Every configure call fetches the remote configuration. Here the probe URL has no host, so
// each fetch ends at once and nothing leaves the machine. Set for this suite alone: its program
// holds the other folders' tests too.
class VelkoraManagerCore : public ::testing::Test {
protected:
    // Reads the current settings and writes back a copy, so only the probe URL changes; it runs
    // once, before the suite's first test.
    static void SetUpTestSuite() {
        auto settings = VelkoraSettings::current();
        settings.reachabilityProbeURL = "file:///no-network";
        VelkoraSettings::set(settings);
    }
};

// One delegate callback: track or incentive, whether a response object came, the error, and the
// thread it ran on.
struct Report {
    bool track;
    bool hasResponse;
    std::optional<NSError> error;
    std::thread::id thread;
};

// Both callbacks append under the mutex, because queued calls report from library threads while
// the test thread reads.
class RecordingDelegate : public VelkoraDelegate {
public:
    void trackResult(std::shared_ptr<const VelkoraTrackResponse> with, std::optional<NSError> and_) override {
        std::lock_guard lock(mutex);
        reports.push_back({true, with != nullptr, std::move(and_), std::this_thread::get_id()});
    }
    void getIncentiveResult(std::shared_ptr<const VelkoraIncentiveResponse> with,
                            std::optional<NSError> and_) override {
        std::lock_guard lock(mutex);
        reports.push_back({false, with != nullptr, std::move(and_), std::this_thread::get_id()});
    }
    // Swaps the list for an empty one, so each check sees only the reports made since the previous
    // call.
    std::vector<Report> taken() {
        std::lock_guard lock(mutex);
        return std::exchange(reports, {});
    }

    std::mutex mutex;
    std::vector<Report> reports;
};

// Overrides only the incentive callback, so track results go to `VelkoraDelegate`'s own
// `trackResult`; the counter shows that the incentive report still arrives.
class IncentiveOnlyDelegate : public VelkoraDelegate {
public:
    void getIncentiveResult(std::shared_ptr<const VelkoraIncentiveResponse>, std::optional<NSError>) override {
        ++incentiveReports;
    }
    int incentiveReports = 0;
};

// The cleared logging variable keeps the global operation log off (see the logging test), and the
// fixed UUID makes every manager's generated identifier the same.
VelkoraManagerDependencies testDependencies() {
    auto d = VelkoraManagerDependencies::standard();
    d.loggingVariable.reset();
    d.makeUUID = [] { return std::string("0E2B8C1A-6A4F-4C1B-9F1E-2D7C0B3A9E11"); };
    return d;
}

// A configuration that passes the configured test unless told otherwise; the visitor id is
// given, so no store is touched.
VelkoraConfigurations makeConfiguration(std::optional<std::string> clientId = std::string("client"),
                                        std::optional<std::vector<std::string>> trafficSources =
                                            std::vector<std::string>{"web"}) {
    // With both optionals passed as `std::nullopt`, the configuration has no client id and no
    // traffic sources; the case table below shows this leaves the library unconfigured.
    return VelkoraConfigurationsAccess::make("account-7", std::move(clientId), std::nullopt, std::string("visitor"),
                                             false, std::nullopt, std::move(trafficSources), nullptr);
}

VelkoraCart cart() { return VelkoraCart("cart-1", {}, 10.0, 9.0, 1); }
VelkoraProduct product() { return VelkoraProduct("sku", "pid", 1.5, 2.0, "brand", {"a"}, std::nullopt, 1); }

// The function text is appended to this prefix; for example, a refused clear-cart call reads this
// text followed by `function_text::trackClearCart`.
const std::string kNotConfigured =
    "VelkoraSDK was not properly configured, call VelkoraSDK.configure before trying to execute ";

// Every track and incentive call of the manager, with the function text the facade passes.
struct Call {
    const char* function;
    bool track;
    // Calls the manager directly with fixed arguments and the page kind given, so the same page
    // kind reaches every call.
    std::function<void(VelkoraManager&, VelkoraPageType)> invoke;
};

// Ten entries: nine track calls and the incentive call.
std::vector<Call> allCalls() {
    using P = VelkoraPageType;
    return {
        {function_text::trackPageView, true,
         [](VelkoraManager& m, P p) {
             m.trackPageView(p, cart(), "ref", std::nullopt, "C1", true, function_text::trackPageView);
         }},
        {function_text::trackMinimizeView, true,
         [](VelkoraManager& m, P p) { m.trackMinimizeView(p, cart(), std::nullopt, function_text::trackMinimizeView); }},
        {function_text::trackMaximizeView, true,
         [](VelkoraManager& m, P p) { m.trackMaximizeView(p, cart(), std::nullopt, function_text::trackMaximizeView); }},
        {function_text::trackCopyCoupon, true,
         [](VelkoraManager& m, P p) { m.trackCopyCoupon(p, cart(), "C", function_text::trackCopyCoupon); }},
        {function_text::trackInsertCouponToCart, true,
         [](VelkoraManager& m, P p) {
             m.trackInsertCouponToCart(p, cart(), "C", function_text::trackInsertCouponToCart);
         }},
        {function_text::trackItemAddedToCart, true,
         [](VelkoraManager& m, P p) {
             m.trackItemAddedToCart(p, cart(), product(), function_text::trackItemAddedToCart);
         }},
        {function_text::trackItemRemovedFromCart, true,
         [](VelkoraManager& m, P p) {
             m.trackItemRemovedFromCart(p, cart(), product(), function_text::trackItemRemovedFromCart);
         }},
        {function_text::trackCompletedPurchase, true,
         [](VelkoraManager& m, P p) {
             m.trackCompletedPurchase(p, cart(), "T", "C", std::vector<std::string>{"C"}, 1.0, false,
                                      function_text::trackCompletedPurchase);
         }},
        {function_text::trackClearCart, true,
         [](VelkoraManager& m, P p) { m.trackClearCart(p, cart(), std::nullopt, function_text::trackClearCart); }},
        {function_text::getIncentive, false,
         [](VelkoraManager& m, P p) { m.getIncentive(cart(), p, function_text::getIncentive); }},
    };
}

}  // namespace

// Only a delegate is set, never a configuration, so every call must be refused synchronously with
// exactly one report.
TEST_F(VelkoraManagerCore, EveryCallBeforeConfigureReportsNotConfiguredOnTheCallersThread) {
    auto manager = VelkoraManager::make(testDependencies());
    auto delegate = std::make_shared<RecordingDelegate>();
    manager->setDelegate(delegate);

    for (const auto& call : allCalls()) {
        SCOPED_TRACE(call.function);
        call.invoke(*manager, VelkoraPageType::cartPage);
        // Taking the reports right after the call works only because the refusal is synchronous,
        // which the thread check below confirms.
        auto reports = delegate->taken();
        ASSERT_EQ(reports.size(), 1u);
        EXPECT_EQ(reports[0].track, call.track);
        EXPECT_FALSE(reports[0].hasResponse);
        EXPECT_EQ(reports[0].thread, std::this_thread::get_id());
        ASSERT_TRUE(reports[0].error);
        EXPECT_EQ(reports[0].error->domain(), "VelkoraErrorDomain");
        EXPECT_EQ(reports[0].error->code(), 4902);
        EXPECT_EQ(reports[0].error->localizedDescription(), kNotConfigured + call.function);
        EXPECT_EQ(reports[0].error->userInfo().size(), 1u);
    }
}

TEST_F(VelkoraManagerCore, PageKindWithoutACaseIsRefusedWithUnknownErrorBeforeAnythingElse) {
    // Refused whether or not the library is configured.
    for (bool configured : {false, true}) {
        auto manager = VelkoraManager::make(testDependencies());
        auto delegate = std::make_shared<RecordingDelegate>();
        manager->configure(configured ? makeConfiguration() : makeConfiguration(std::nullopt, std::nullopt),
                           delegate);
        // Each raw value here is cast into `VelkoraPageType` though it names none of its cases.
        for (std::int64_t raw : {3, 99, -1, 14}) {
            for (const auto& call : allCalls()) {
                SCOPED_TRACE(std::string(call.function) + " page " + std::to_string(raw));
                call.invoke(*manager, static_cast<VelkoraPageType>(raw));
                auto reports = delegate->taken();
                ASSERT_EQ(reports.size(), 1u);
                EXPECT_EQ(reports[0].track, call.track);
                ASSERT_TRUE(reports[0].error);
                EXPECT_EQ(reports[0].error->domain(), "VelkoraErrorDomain");
                // The same code and text come back whether or not the manager is configured, so
                // the page-kind check runs before the configured check.
                EXPECT_EQ(reports[0].error->code(), 4900);
                EXPECT_EQ(reports[0].error->localizedDescription(), "Unknown error occured. Please try again later.");
            }
        }
    }
}

TEST_F(VelkoraManagerCore, ConfiguredTestFollowsClientIdsAndTrafficSources) {
    struct Case {
        std::optional<std::string> clientId;
        std::optional<std::string> tempClientId;
        std::optional<std::vector<std::string>> trafficSources;
        bool configured;
    };
    const std::vector<Case> cases = {
        {"c", std::nullopt, std::vector<std::string>{"web"}, true},
        {std::nullopt, "t", std::vector<std::string>{"web"}, true},
        {"", std::nullopt, std::vector<std::string>{}, true},  // empty text and empty list count as present
        {"c", std::nullopt, std::nullopt, false},
        // Without either id the visitor id becomes the temporary client id, so only the
        // traffic sources decide.
        {std::nullopt, std::nullopt, std::vector<std::string>{}, true},
    };
    for (const auto& c : cases) {
        auto manager = VelkoraManager::make(testDependencies());
        EXPECT_FALSE(manager->isConfigured());
        // No delegate is given; only `isConfigured` is read afterwards.
        manager->configure(VelkoraConfigurationsAccess::make("acc", c.clientId, c.tempClientId, std::string("v"),
                                                             false, std::nullopt, c.trafficSources, nullptr),
                           nullptr);
        EXPECT_EQ(manager->isConfigured(), c.configured);
    }
}

TEST_F(VelkoraManagerCore, SettersBeforeConfigureAreIgnoredAndAfterwardsChangeTheConfigurationInPlace) {
    auto manager = VelkoraManager::make(testDependencies());
    manager->setClientId("early", false);
    manager->setAttributes({{"k", "v"}});
    manager->setTrafficSources({"early-source"});
    // The setters ran without a configuration, and none of them created one.
    EXPECT_FALSE(manager->configuration());

    auto config = makeConfiguration(std::nullopt, std::nullopt);
    manager->configure(config, nullptr);
    // The snapshot reads the object the app still holds, which shows whether the early setters
    // wrote into it.
    auto snapshot = VelkoraConfigurationsAccess::snapshot(config);
    EXPECT_EQ(snapshot.clientId, std::nullopt);
    EXPECT_EQ(snapshot.attributes, std::nullopt);
    EXPECT_EQ(snapshot.trafficSources, std::nullopt);
    EXPECT_FALSE(manager->isConfigured());

    manager->setTrafficSources({"s1", "s2"});
    manager->setClientId("cid", false);
    manager->setAttributes({{"tier", "gold"}});
    snapshot = VelkoraConfigurationsAccess::snapshot(config);  // the app's handle sees the changes
    EXPECT_EQ(snapshot.trafficSources, (std::vector<std::string>{"s1", "s2"}));
    EXPECT_EQ(snapshot.clientId, "cid");
    // The visitor id given to `makeConfiguration` shows up as the temporary client id.
    EXPECT_EQ(snapshot.tempClientId, "visitor");
    EXPECT_EQ(snapshot.attributes, (std::map<std::string, std::string>{{"tier", "gold"}}));
    // Configured now because traffic sources became present; by the case table, an absent client
    // id no longer matters once the visitor id has become the temporary one.
    EXPECT_TRUE(manager->isConfigured());
}

TEST_F(VelkoraManagerCore, ConfigureReplacesTheDelegateAndAbsentClearsIt) {
    auto manager = VelkoraManager::make(testDependencies());
    auto first = std::make_shared<RecordingDelegate>();
    auto unconfigured = makeConfiguration(std::nullopt, std::nullopt);

    manager->configure(unconfigured, first);
    // The configuration is unconfigured, so this call is refused synchronously and its single
    // report reaches `first`.
    manager->trackClearCart(VelkoraPageType::homePage, cart(), std::nullopt, function_text::trackClearCart);
    EXPECT_EQ(first->taken().size(), 1u);

    manager->configure(unconfigured, nullptr);  // what configure(with:) does
    manager->trackClearCart(VelkoraPageType::homePage, cart(), std::nullopt, function_text::trackClearCart);
    EXPECT_TRUE(first->taken().empty());

    auto second = std::make_shared<RecordingDelegate>();
    // `setDelegate` replaces the delegate without touching the configuration.
    manager->setDelegate(second);
    manager->getIncentive(cart(), VelkoraPageType::homePage, function_text::getIncentive);
    EXPECT_TRUE(first->taken().empty());
    EXPECT_EQ(second->taken().size(), 1u);
}

TEST_F(VelkoraManagerCore, CallbacksNotImplementedAndReleasedDelegatesDropResults) {
    auto manager = VelkoraManager::make(testDependencies());
    auto partial = std::make_shared<IncentiveOnlyDelegate>();
    manager->setDelegate(partial);
    // This track report goes to a delegate that does not override `trackResult`; only the
    // incentive count is checked.
    manager->trackCopyCoupon(VelkoraPageType::homePage, cart(), "C", function_text::trackCopyCoupon);
    manager->getIncentive(cart(), VelkoraPageType::homePage, function_text::getIncentive);
    EXPECT_EQ(partial->incentiveReports, 1);

    auto released = std::make_shared<RecordingDelegate>();
    manager->setDelegate(released);
    std::weak_ptr<RecordingDelegate> watch = released;
    released.reset();
    EXPECT_TRUE(watch.expired());  // the manager holds it weakly
    // With the delegate gone, these calls have no one to report to; the test passes when they
    // return without failing.
    manager->trackCopyCoupon(VelkoraPageType::homePage, cart(), "C", function_text::trackCopyCoupon);
    manager->getIncentive(cart(), VelkoraPageType::homePage, function_text::getIncentive);
}

TEST_F(VelkoraManagerCore, DelegateMayCallTheManagerFromItsCallback) {
    auto manager = VelkoraManager::make(testDependencies());
    struct Reentrant : VelkoraDelegate {
        VelkoraManager* manager = nullptr;
        int depth = 0;
        int reports = 0;
        void trackResult(std::shared_ptr<const VelkoraTrackResponse>, std::optional<NSError>) override {
            ++reports;
            // Worked count: the outer call reports at depth 0, then each report at depths 0, 1 and
            // 2 starts one nested call, and the report at depth 3 starts none, so 1 + 3 = 4
            // reports.
            if (depth++ < 3) {
                manager->setAttributes({{"a", "b"}});
                // The manager was never configured, so this re-sets the same delegate from inside
                // its own callback.
                manager->setDelegate(manager->configuration() ? nullptr : shared());
                manager->trackClearCart(VelkoraPageType::homePage, cart(), std::nullopt, function_text::trackClearCart);
            }
        }
        std::shared_ptr<VelkoraDelegate> shared() { return self.lock(); }
        // Held weakly, because a `shared_ptr` to itself would keep the delegate alive forever.
        std::weak_ptr<VelkoraDelegate> self;
    };
    auto delegate = std::make_shared<Reentrant>();
    delegate->manager = manager.get();
    delegate->self = delegate;
    manager->setDelegate(delegate);
    manager->trackClearCart(VelkoraPageType::homePage, cart(), std::nullopt, function_text::trackClearCart);
    EXPECT_EQ(delegate->reports, 4);
}

TEST_F(VelkoraManagerCore, SessionIdComesFromOneUUIDAtCreation) {
    // Standard dependencies, so the session id comes from a real UUID and not the fixed one.
    auto manager = VelkoraManager::make(VelkoraManagerDependencies::standard());
    EXPECT_TRUE(std::regex_match(manager->sessionId(), std::regex("[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}")));
    EXPECT_EQ(manager->sessionId(), manager->sessionId());
    // Another manager gets another UUID.
    EXPECT_NE(VelkoraManager::make(VelkoraManagerDependencies::standard())->sessionId(), manager->sessionId());
}

TEST_F(VelkoraManagerCore, LoggingSwitchReadsTheVariableOnce) {
    struct Case {
        std::optional<std::string> value;
        bool on;
    };
    // The cases match a case-sensitive search for "true" anywhere in the value: "untrue" switches
    // the log on, while "TRUE" and an unset variable do not.
    for (const auto& c : std::vector<Case>{{std::nullopt, false},
                                           {"", false},
                                           {"TRUE", false},
                                           {"True", false},
                                           {"true", true},
                                           {"untrue", true},
                                           {"xtruex", true},
                                           {"false", false}}) {
        SCOPED_TRACE(c.value.value_or("<unset>"));
        EXPECT_EQ(operationLogsAllowed(c.value), c.on);
        auto d = testDependencies();
        d.loggingVariable = c.value;
        auto manager = VelkoraManager::make(d);
        // Building the manager sets the process-wide log switch from the variable, which is why it
        // is reset once the loop ends.
        EXPECT_EQ(platform::OperationLog::isEnabled(), c.on);
    }
    platform::OperationLog::setEnabled(false);
}

TEST_F(VelkoraManagerCore, CallsFromManyThreadsWhileReconfiguringStayConsistent) {
    auto manager = VelkoraManager::make(testDependencies());
    auto delegate = std::make_shared<RecordingDelegate>();
    manager->setDelegate(delegate);
    std::vector<std::thread> threads;
    // Four even threads reconfigure and four odd threads track, so 4 × 200 = 800 track calls, each
    // expected to report once.
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 200; ++i) {
                if (t % 2 == 0) {
                    // This configuration is unconfigured until `setTrafficSources` runs, so
                    // concurrent track calls can meet either state.
                    manager->configure(makeConfiguration(std::nullopt, std::nullopt), delegate);
                    manager->setClientId("c" + std::to_string(i), i % 2 == 0);
                    manager->setTrafficSources({"s"});
                } else {
                    manager->trackCopyCoupon(VelkoraPageType::homePage, cart(), "C", function_text::trackCopyCoupon);
                    (void)manager->isConfigured();
                }
            }
        });
    }
    for (auto& thread : threads) thread.join();
    // Each call is refused at once as not configured, or queued and failed by the probe, which
    // has no host here: one report either way.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    std::vector<Report> reports;
    // Queued calls report asynchronously, so the loop polls every 5 ms until all 800 have reported
    // or 60 s have passed.
    while (reports.size() < 800 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        for (auto& report : delegate->taken()) reports.push_back(std::move(report));
    }
    ASSERT_EQ(reports.size(), 800u);
    for (const auto& report : reports) {
        ASSERT_TRUE(report.error);
        const bool refused = report.error->domain() == "VelkoraErrorDomain" && report.error->code() == 4902;
        // Queued calls fail in the other error domain once the hostless probe ends.
        const bool unreachable = report.error->domain() == "Velkora.VelkoraErrors" && report.error->code() == 4;
        EXPECT_TRUE(refused || unreachable) << report.error->domain() << " " << report.error->code();
    }
}

// The order in which a page view queues its work: the "AppStarted" upload with the process's
// first sampled page view only, then "ViewStarted", then the page view itself. Statistics go
// even when the page view is refused as not configured.
TEST_F(VelkoraManagerCore, SampledPageViewsQueueTheirStatisticsBeforeThePageView) {
    auto dependencies = testDependencies();
    auto queue = std::make_shared<VelkoraSDKQueue>();
    queue->setSuspended(true);  // everything stays where it was queued
    dependencies.queue = queue;
    auto manager = VelkoraManager::make(dependencies);
    auto delegate = std::make_shared<RecordingDelegate>();
    auto config = makeConfiguration();
    manager->configure(config, delegate);
    // What queued since the last look, by kind: 'S' a statistics upload, 'T' a track operation.
    std::set<const platform::Operation*> seen;
    // Records what `configure` already queued, so `queuedSince` counts only what each page view
    // adds.
    for (const auto& operation : queue->operations()) seen.insert(operation.get());
    auto queuedSince = [&] {
        std::string kinds;
        for (const auto& operation : queue->operations()) {
            // A false `second` means the operation was already counted.
            if (!seen.insert(operation.get()).second) continue;
            if (dynamic_cast<VelkoraCollectDeviceStatisticsOperation*>(operation.get())) kinds += 'S';
            if (dynamic_cast<VelkoraHandleTrackEventOperation*>(operation.get())) kinds += 'T';
        }
        return kinds;
    };
    auto pageView = [&] {
        manager->trackPageView(VelkoraPageType::homePage, cart(), std::nullopt, std::nullopt, std::nullopt, false,
                               function_text::trackPageView);
    };

    pageView();  // not sampled yet: the page view alone, the first-page flag kept
    EXPECT_EQ(queuedSince(), "T");
    VelkoraConfigurationsAccess::setShouldTrackUser(config, 100);
    pageView();
    // The first sampled page view adds two statistics uploads before the track operation.
    EXPECT_EQ(queuedSince(), "SST");
    pageView();
    // Later sampled page views add a single statistics upload.
    EXPECT_EQ(queuedSince(), "ST");

    // Sampled but no longer configured: the uploads still go, the page view is refused.
    VelkoraConfigurationsAccess::setTrafficSources(config, std::nullopt);
    pageView();
    // The statistics upload is still queued; the refused page view queues nothing and reports
    // synchronously instead.
    EXPECT_EQ(queuedSince(), "S");
    const auto reports = delegate->taken();
    ASSERT_EQ(reports.size(), 1u);
    ASSERT_TRUE(reports[0].error);
    EXPECT_EQ(reports[0].error->code(), 4902);

    // Cancelling before resuming keeps the held operations from running once the queue is no
    // longer suspended.
    queue->cancelAllOperations();
    queue->setSuspended(false);
}
