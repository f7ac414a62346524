// Faults of the connect and incentive exchanges, and of the tier-reached send that a rise of
// the incentive tier makes.
#include "FaultMatrix.hpp"

using namespace e2e;
using namespace e2e::faults;

namespace {

class EngagementFaults : public ::testing::TestWithParam<std::tuple<const Exchange*, const Fault*>> {};

TEST_P(EngagementFaults, ReportAsExpectedSendNothingTwiceAndRecover) {
    runCase(*std::get<0>(GetParam()), *std::get<1>(GetParam()));
}

INSTANTIATE_TEST_SUITE_P(, EngagementFaults,
                         ::testing::Combine(::testing::Values(&connectForIncentiveExchange(), &connectForTrackExchange(),
                                                              &incentiveExchange(), &tierReachedExchange()),
                                            ::testing::ValuesIn(faultParams())),
                         CaseName());

// Servers end kept-alive connections that stay idle too long, politely (TLS close alert, then
// close). The next call must go out on a new connection, once, and be answered: it never
// reached the services, so sending it is no re-send.
TEST(IdleConnections, ClosedByTheServicesTheNextCallGoesOutOnceOnANewConnection) {
    prepareProcess();
    velkora::testing::ScopedSettings restore;
    StubServices services;
    replyWell(services);
    services.useForSettings();
    setTimeLimit(20);
    {
        SCOPED_TRACE("the call that leaves a connection alive");
        callAndCheckReports(incentiveExchange(), noFault());
    }
    const auto before = services.requests();
    ASSERT_FALSE(before.empty());
    // The services' keep-alive time is a few seconds.
    ASSERT_TRUE(waitUntilServicesCloseIdleConnections(services, std::chrono::seconds(30)));

    const std::size_t mark = before.size();
    {
        SCOPED_TRACE("the call after the services closed the idle connection");
        callAndCheckReports(incentiveExchange(), noFault());
    }
    const auto received = since(services, mark);
    EXPECT_EQ(countOf(received, kConnectPath), 1u);
    EXPECT_EQ(countOf(received, kIncentivePath), 1u);
    expectNoRequestTwice(incentiveExchange(), received);
    for (const auto& request : received) EXPECT_NE(request.remotePort, before.back().remotePort);
}

}  // namespace
