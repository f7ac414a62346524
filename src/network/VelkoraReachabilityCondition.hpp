#pragma once

#include "platform/http/URL.hpp"
#include "platform/operations/Condition.hpp"

#include <functional>
#include <optional>
#include <string>

namespace velkora {

/// Holds a request back unless the network can reach a fixed probe host (the host of the
/// settings' probe URL, not the service host). Fails with `connection` (4904) otherwise; the
/// framework then cancels the request operation with that error, so nothing is sent.
///
/// Checks run one at a time on the serial queue "Operations.Reachability"; each reads the
/// reachability anew, and the reachability reference of each host name is made once per
/// process.
class VelkoraReachabilityCondition final : public platform::Condition {
public:
    /// Probes `host`, a URL text; none probes the settings' reachability probe URL. A text
    /// that is not an absolute URL, or a URL without a host, makes every check fail.
    explicit VelkoraReachabilityCondition(std::optional<std::string> host = std::nullopt);

    void evaluate(const std::shared_ptr<platform::Operation>& procedure, Completion completion) override;

    /// The probe URL; none when the text was not a URL.
    const std::optional<platform::URL>& host() const noexcept { return host_; }

private:
    const std::optional<platform::URL> host_;
};

/// The process-wide checks behind the condition.
class VelkoraReachabilityController {
public:
    VelkoraReachabilityController() = delete;

    /// Calls `completionHandler` once with true when the URL's host is reachable: at once on
    /// the calling thread (false) when the URL has no host, else on "Operations.Reachability".
    /// When the check itself cannot be made there (no memory), calls `couldNotCheck` instead,
    /// when given.
    static void requestReachability(const std::optional<platform::URL>& url,
                                    std::function<void(bool reachable)> completionHandler,
                                    std::function<void()> couldNotCheck = nullptr);
};

}  // namespace velkora
