// Device statistics of sampled sessions, through the facade's shared manager: one process, so
// "AppStarted" can be sent at most once here.
#include "E2ESupport.hpp"

#include "tracking/Encryption.hpp"

#include <algorithm>

using namespace e2e;
using namespace velkora;

namespace {

std::vector<std::string> statisticsEvents() {
    std::vector<std::string> events;
    for (const auto& body : Environment::shared().bodies(kCollectPath)) {
        const auto text = Encryption::decrypt(body.at("data").get<std::string>());
        events.push_back(text ? json::parse(*text).value("eventType", "?") + "@" + json::parse(*text).value("viewName", "?")
                              : "undecodable");
    }
    std::sort(events.begin(), events.end());  // uploads run side by side
    return events;
}

VelkoraConfigurations withoutTrafficSources() {
    return VelkoraConfigurations("1234", "client-1", std::nullopt, "visitor-1", false, std::nullopt, std::nullopt);
}

void pageView(VelkoraPageType page = VelkoraPageType::homePage) {
    VelkoraSDK::trackPageView(page, VelkoraCart(), std::nullopt, std::nullopt, std::nullopt, false);
}

TEST(SamplingFlows, AppStartedGoesWithTheFirstSampledPageViewOnly) {
    auto& environment = Environment::shared();
    auto& services = environment.services();
    auto delegate = std::make_shared<Recorder>();
    const std::string notConfigured =
        "VelkoraSDK was not properly configured, call VelkoraSDK.configure before trying to execute "
        "trackPageView(pageView:cart:referrer:pageReferrer:couponCode:hasDisplayedVelkoraIncentive:)";

    // Before any configuration: no statistics, the not-configured report on this thread.
    VelkoraSDK::setDelegate(delegate);
    pageView();
    auto reports = delegate->take();
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].error->localizedDescription(), notConfigured);
    EXPECT_EQ(reports[0].thread, std::this_thread::get_id());

    // Not sampled: still nothing, and the first-page flag stays set.
    environment.configure(withoutTrafficSources(), delegate, 0);
    pageView();
    pageView();
    Environment::drain();
    EXPECT_TRUE(statisticsEvents().empty());
    EXPECT_EQ(delegate->takeOnceQuiet(2).size(), 2u);

    // Sampled but without traffic sources: the uploads go, the page view itself is refused.
    // Eight first page views at once send one "AppStarted" between them.
    environment.configure(withoutTrafficSources(), delegate, 100);
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) threads.emplace_back([] { pageView(VelkoraPageType::cartPage); });
    for (auto& thread : threads) thread.join();
    ASSERT_TRUE(services.waitForRequests(kCollectPath, 9));
    Environment::drain();
    std::vector<std::string> expected(8, "ViewStarted@cartPage");
    expected.insert(expected.begin(), "AppStarted@cartPage");
    EXPECT_EQ(statisticsEvents(), expected);
    reports = delegate->takeOnceQuiet(8);
    ASSERT_EQ(reports.size(), 8u);
    for (const auto& report : reports) EXPECT_EQ(report.error->localizedDescription(), notConfigured);
    EXPECT_TRUE(services.requests(kTrackPath).empty());

    // Configured now: "ViewStarted" and the track request, and a new configuration does not
    // bring "AppStarted" back.
    VelkoraSDK::setTrafficSources({"email"});
    pageView(VelkoraPageType::productPage);
    EXPECT_TRUE(delegate->next().track);
    environment.configure(configuredConfiguration(), delegate, 100);
    pageView(VelkoraPageType::searchPage);
    EXPECT_TRUE(delegate->next().track);
    ASSERT_TRUE(services.waitForRequests(kCollectPath, 11));
    Environment::drain();
    expected.push_back("ViewStarted@productPage");
    expected.push_back("ViewStarted@searchPage");
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(statisticsEvents(), expected);
    EXPECT_EQ(services.requests(kTrackPath).size(), 2u);

    // Sampling off again: page views send no statistics.
    environment.configure(configuredConfiguration(), delegate, 0);
    pageView();
    EXPECT_TRUE(delegate->next().track);
    Environment::drain();
    EXPECT_EQ(statisticsEvents().size(), expected.size());
    EXPECT_TRUE(delegate->takeOnceQuiet(0).empty());
    VelkoraSDK::setDelegate(nullptr);
}

}  // namespace
