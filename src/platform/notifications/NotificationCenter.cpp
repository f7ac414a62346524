#include "platform/notifications/NotificationCenter.hpp"

#include <algorithm>
#include <thread>

namespace velkora::platform {

struct NotificationCenter::Entry {
    std::uint64_t id = 0;
    std::optional<std::string> name;
    Observer observer;
    bool removed = false;                  // guarded by the centre's mutex
    std::vector<std::thread::id> callers;  // threads now running the observer; same guard
};

NotificationCenter& NotificationCenter::defaultCenter() {
    // Never destroyed: library threads may still post while the process exits.
    static auto* center = new NotificationCenter();
    return *center;
}

NotificationCenter::Token NotificationCenter::addObserver(std::optional<std::string> name, Observer observer) {
    if (!observer) return Token();
    auto entry = std::make_shared<Entry>();
    entry->name = std::move(name);
    entry->observer = std::move(observer);
    std::lock_guard lock(mutex_);
    entry->id = nextId_++;
    entries_.push_back(entry);
    return Token(entry->id);
}

void NotificationCenter::removeObserver(const Token& token) {
    if (!token.valid()) return;
    std::shared_ptr<Entry> entry;
    std::unique_lock lock(mutex_);
    auto it = std::find_if(entries_.begin(), entries_.end(), [&](const auto& e) { return e->id == token.id_; });
    if (it == entries_.end()) return;
    entry = *it;
    entries_.erase(it);
    entry->removed = true;
    const auto self = std::this_thread::get_id();
    callsEnded_.wait(lock, [&] {
        return std::all_of(entry->callers.begin(), entry->callers.end(), [&](auto id) { return id == self; });
    });
    lock.unlock();
    // The observer (and what it captured) is released here, outside the lock, unless a call
    // on this thread still runs it; then the last holder releases it.
}

bool NotificationCenter::hasObservers(const std::string& name) {
    std::lock_guard lock(mutex_);
    return std::any_of(entries_.begin(), entries_.end(),
                       [&](const auto& entry) { return !entry->name || *entry->name == name; });
}

void NotificationCenter::post(std::string name, NotificationUserInfo userInfo) {
    post(Notification{std::move(name), std::move(userInfo)});
}

void NotificationCenter::post(const Notification& notification) {
    std::vector<std::shared_ptr<Entry>> matching;
    {
        std::lock_guard lock(mutex_);
        for (const auto& entry : entries_) {
            if (!entry->name || *entry->name == notification.name) matching.push_back(entry);
        }
    }
    const auto self = std::this_thread::get_id();
    for (const auto& entry : matching) {
        {
            std::lock_guard lock(mutex_);
            if (entry->removed) continue;
            entry->callers.push_back(self);
        }
        try {
            entry->observer(notification);
        } catch (...) {
            // An observer's failure must not reach the poster (often a library thread).
        }
        {
            std::lock_guard lock(mutex_);
            entry->callers.erase(std::find(entry->callers.begin(), entry->callers.end(), self));
        }
        callsEnded_.notify_all();
    }
}

}  // namespace velkora::platform
