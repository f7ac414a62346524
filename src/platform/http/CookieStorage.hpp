#pragma once

#include <memory>

namespace velkora::platform {

/// The cookies of one session, in memory only: never read from or written to disk. A cookie
/// goes back only to the hosts its reply allowed (by default the host that set it). Used by
/// the transfer engine on the network thread alone.
class CookieStorage {
public:
    /// Empty storage; null when the transport cannot keep cookies.
    static std::shared_ptr<CookieStorage> make();

    ~CookieStorage();
    CookieStorage(const CookieStorage&) = delete;
    CookieStorage& operator=(const CookieStorage&) = delete;

    /// The transport's share handle holding the cookies.
    void* handle() const noexcept { return handle_; }

    struct Passkey {
        explicit Passkey() = default;
    };
    CookieStorage(Passkey, void* handle) : handle_(handle) {}

private:
    void* handle_;
};

}  // namespace velkora::platform
