#pragma once

#include "support/StubServices.hpp"

#include <chrono>
#include <cstddef>
#include <string>
#include <utility>
#include <vector>

namespace demo {

/// Local stand-ins of the five service endpoints on 127.0.0.1, answering as the real ones
/// would: a remote configuration that samples every session, a connect reply that places the
/// shopper in an engaged variant, tiered incentives that follow the cart's total, and plain
/// acknowledgements of track and statistics uploads.
class DemoServices {
public:
    /// Tiers of the incentive: the cart reaches a tier when its total is at least the threshold.
    struct Tier {
        int threshold;
        int discount;
        const char* id;
        const char* label;
    };
    static const std::vector<Tier>& tiers();

    DemoServices();

    /// Points every host of the library's settings at these services and trusts their authority.
    void useForSettings() const { services_.useForSettings(); }
    std::string hostPort() const { return services_.hostPort(); }

    /// Waits until the configuration fetch has arrived; false when `timeout` ran out first.
    bool waitForConfigurationFetch(std::chrono::milliseconds timeout) const;
    /// Waits until no request has arrived for `quiet`, or until `deadline`.
    void waitUntilQuiet(std::chrono::milliseconds quiet, std::chrono::steady_clock::time_point deadline) const;

    /// Requests received per endpoint, in a fixed order; paths without a script come last.
    std::vector<std::pair<std::string, std::size_t>> requestCounts() const;
    std::size_t connectionCount() const { return services_.connectionCount(); }

    /// Stops answering; later requests fail to connect.
    void stop() { services_.stop(); }

private:
    velkora::testing::StubServices services_;
};

}  // namespace demo
