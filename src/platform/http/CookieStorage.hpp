#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

namespace velkora::platform {

/// How many cookies a session keeps, and how large one may be.
struct CookieLimits {
    std::size_t perHost = 50;
    std::size_t total = 1000;
    std::size_t cookieBytes = 4096;  // name and value
};

/// The cookies of one session, in memory only: never read from or written to disk. A cookie
/// goes back only to the hosts its reply allowed (by default the host that set it). Used by
/// the transfer engine on the network thread alone.
///
/// Bounded as browsers bound theirs, so a service that sets new cookies on every reply costs
/// neither time nor memory: a cookie whose name and value are longer than `cookieBytes` is not
/// kept, and past `perHost` cookies for one host or `total` in all, the ones set longest ago go.
class CookieStorage {
public:
    using Limits = CookieLimits;

    /// Empty storage; null when the transport cannot keep cookies.
    static std::shared_ptr<CookieStorage> make(Limits limits = {});

    ~CookieStorage();
    CookieStorage(const CookieStorage&) = delete;
    CookieStorage& operator=(const CookieStorage&) = delete;

    /// The transport's share handle holding the cookies. The transport uses it inside its steps,
    /// which exit waits for: with the network thread alone on it, it has no lock functions, and
    /// any it is given must never wait for another thread.
    void* handle() const noexcept { return handle_; }

    /// Brings the storage back within its limits after a transfer whose replies set cookies,
    /// named in `setNames` in the order set. A cookie set again counts as set now. Network
    /// thread, outside request code, so exit waits for it: memory work only, no locks.
    void bound(const std::vector<std::string>& setNames) noexcept;

    struct Passkey {
        explicit Passkey() = default;
    };
    CookieStorage(Passkey, void* handle, void* editor, Limits limits)
        : handle_(handle), editor_(editor), limits_(limits) {}

private:
    void* handle_;
    void* editor_;  // a transport handle on the cookies that never carries a request
    Limits limits_;
    // When each cookie kept was last set, by its identity (domain, path and name as the
    // transport tells cookies apart); a larger number is more recent.
    std::unordered_map<std::string, std::uint64_t> setAt_;
    std::uint64_t clock_ = 0;
};

}  // namespace velkora::platform
