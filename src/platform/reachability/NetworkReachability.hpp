#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace velkora::platform {

class DispatchQueue;

/// What is known of the way to a host.
enum class ReachabilityFlags : std::uint32_t {
    none = 0,
    reachable = 1u << 1,
    /// The host is this machine (loopback literal or "localhost").
    isLocalAddress = 1u << 16,
};

constexpr ReachabilityFlags operator|(ReachabilityFlags a, ReachabilityFlags b) noexcept {
    return static_cast<ReachabilityFlags>(static_cast<std::uint32_t>(a) | static_cast<std::uint32_t>(b));
}
constexpr bool contains(ReachabilityFlags flags, ReachabilityFlags flag) noexcept {
    return (static_cast<std::uint32_t>(flags) & static_cast<std::uint32_t>(flag)) == static_cast<std::uint32_t>(flag);
}

/// Whether the network can reach a host: a host is reachable when its name resolves within
/// a time limit. IP literals and "localhost" resolve without the network.
///
/// Resolutions run on a small fixed set of helper threads; a caller waits for one at most
/// the time limit. Checks of one host that overlap share one resolution; a check that starts
/// once its answer is given asks afresh. While a resolution is overdue further checks of that
/// host fail at once instead of waiting again, so a stuck name service never holds a caller
/// (or the reachability queue) for long. A check that finds no helper thread and cannot start
/// one fails at once and leaves nothing behind: the next check starts one.
class NetworkReachability : public std::enable_shared_from_this<NetworkReachability> {
public:
    /// Answers whether a host name resolves; may block.
    using Resolver = std::function<bool(const std::string& hostName)>;

    static constexpr std::chrono::milliseconds defaultTimeLimit{10'000};

    /// A reachability reference for `hostName` (an IPv6 literal may keep its brackets); null
    /// when the name is empty.
    static std::shared_ptr<NetworkReachability> createWithName(const std::string& hostName);
    /// The same with a resolver of one's own (for tests) and another time limit.
    static std::shared_ptr<NetworkReachability> createWithName(const std::string& hostName, Resolver resolver,
                                                               std::chrono::milliseconds timeLimit);

    /// The serial queue "Operations.Reachability" on which checks run and deliver; created on
    /// first use, never destroyed.
    static const std::shared_ptr<DispatchQueue>& queue();

    /// True for IP literals and "localhost" names, which need no name service.
    static bool resolvesLocally(const std::string& hostName);

    const std::string& hostName() const noexcept { return hostName_; }

    /// Reads the flags now, waiting at most the time limit. Returns false when they could not
    /// be read in time; a name that does not resolve reads as flags without `reachable`.
    /// Throws std::bad_alloc when memory for the check, or the resolver's, ran out (a resolver
    /// of one's own says so by throwing it); nothing is kept that fails a later check.
    bool getFlags(ReachabilityFlags& flags) const;

    /// Checks on queue() and calls `completion` there once with true when the host is reachable
    /// (false when it is not, or could not be checked).
    void checkReachable(std::function<void(bool reachable)> completion) const;

    NetworkReachability(std::string hostName, Resolver resolver, std::chrono::milliseconds timeLimit,
                        std::uint64_t resolverId);

    /// Test builds only (those that check the lock order) call `hook` on the resolver thread
    /// once it has given a resolution's answer, before it takes another, so a test can hold
    /// that moment open.
    static void setAnswerHookForTests(void (*hook)(const std::string& hostName)) noexcept;

private:
    std::string hostName_;
    Resolver resolver_;
    std::chrono::milliseconds timeLimit_;
    std::uint64_t resolverId_;  // resolutions are shared only between references of one resolver
};

}  // namespace velkora::platform
