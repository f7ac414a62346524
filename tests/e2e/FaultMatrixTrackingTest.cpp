// Faults of the track sends (a single event and a purchase), of the device-statistics upload
// and of the remote-configuration fetch.
#include "FaultMatrix.hpp"

using namespace e2e;
using namespace e2e::faults;

namespace {

class TrackingFaults : public ::testing::TestWithParam<std::tuple<const Exchange*, const Fault*>> {};

TEST_P(TrackingFaults, ReportAsExpectedSendNothingTwiceAndRecover) {
    runCase(*std::get<0>(GetParam()), *std::get<1>(GetParam()));
}

INSTANTIATE_TEST_SUITE_P(, TrackingFaults,
                         ::testing::Combine(::testing::Values(&trackExchange(), &purchaseExchange(), &collectExchange(),
                                                              &configurationExchange()),
                                            ::testing::ValuesIn(faultParams())),
                         CaseName());

}  // namespace
