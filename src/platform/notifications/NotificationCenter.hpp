#pragma once

#include <any>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace velkora::platform {

/// Values of a notification by key. A value is whatever the poster documents for its key
/// (for example a request object or body bytes); read it with std::any_cast.
using NotificationUserInfo = std::map<std::string, std::any>;

/// One posted notification.
struct Notification {
    std::string name;
    NotificationUserInfo userInfo;

    /// The value under `key` as a T, or null when it is absent or of another type.
    template <class T>
    const T* value(const std::string& key) const {
        auto it = userInfo.find(key);
        return it == userInfo.end() ? nullptr : std::any_cast<T>(&it->second);
    }
};

/// Hands notifications to the observers registered for their name.
///
/// Observers run synchronously on the posting thread, in the order they were added. The
/// centre's lock is never held while an observer runs, so an observer may post, add or
/// remove observers. Once removeObserver returns, the observer is not running on any other
/// thread and is never called again.
class NotificationCenter {
public:
    using Observer = std::function<void(const Notification&)>;

    /// Identifies one registration; removing it ends the observation.
    class Token {
    public:
        Token() = default;
        bool valid() const noexcept { return id_ != 0; }
        friend bool operator==(const Token&, const Token&) = default;

    private:
        friend class NotificationCenter;
        explicit Token(std::uint64_t id) : id_(id) {}
        std::uint64_t id_ = 0;
    };

    NotificationCenter() = default;
    NotificationCenter(const NotificationCenter&) = delete;
    NotificationCenter& operator=(const NotificationCenter&) = delete;

    /// The process-wide centre; created on first use, never destroyed.
    static NotificationCenter& defaultCenter();

    /// Calls `observer` for every notification named `name`; for every notification when
    /// `name` is absent. An empty observer is ignored and gives an invalid token.
    Token addObserver(std::optional<std::string> name, Observer observer);

    /// Ends the registration of `token`. Waits for calls of that observer running on other
    /// threads; a call running on this thread (an observer removing itself) is not waited for.
    /// Unknown and invalid tokens are ignored.
    void removeObserver(const Token& token);

    /// True when an observer of `name` (or of every notification) is registered now, so a
    /// poster can skip making values that nobody would read.
    bool hasObservers(const std::string& name);

    void post(const Notification& notification);
    void post(std::string name, NotificationUserInfo userInfo = {});

private:
    struct Entry;

    std::mutex mutex_;
    std::condition_variable callsEnded_;
    std::vector<std::shared_ptr<Entry>> entries_;
    std::uint64_t nextId_ = 1;
};

}  // namespace velkora::platform
