#include "platform/operations/detail/ExclusivityManager.hpp"

#include <algorithm>

namespace velkora::platform::detail {

ExclusivityManager& ExclusivityManager::shared() {
    static auto* manager = new ExclusivityManager();  // never destroyed, like the pool
    return *manager;
}

bool ExclusivityManager::atFrontOfEveryLine(const Request& request) const {
    for (const auto& category : request.categories) {
        auto line = lines_.find(category);
        if (line == lines_.end() || line->second.empty() || line->second.front() != &request) {
            return false;
        }
    }
    return true;
}

bool ExclusivityManager::request(std::uint64_t ticket, std::vector<std::string> categories, std::function<void()> granted) {
    std::sort(categories.begin(), categories.end());
    categories.erase(std::unique(categories.begin(), categories.end()), categories.end());
    if (categories.empty()) {
        return true;
    }
    auto owned = std::make_unique<Request>();
    Request* request = owned.get();
    request->ticket = ticket;
    request->categories = std::move(categories);
    request->granted = std::move(granted);
    std::lock_guard lock(mutex_);
    if (requests_.count(ticket) != 0) {
        return false;  // one request per ticket; the first one stands
    }
    // All or nothing: a request left in some lines but not kept would block them for good.
    auto placed = requests_.emplace(ticket, std::move(owned)).first;
    try {
        for (const auto& category : request->categories) lines_[category].push_back(request);
    } catch (...) {
        for (const auto& category : request->categories) {
            auto line = lines_.find(category);
            if (line == lines_.end()) continue;
            std::erase(line->second, request);
            if (line->second.empty()) lines_.erase(line);
        }
        requests_.erase(placed);
        throw;
    }
    if (atFrontOfEveryLine(*request)) {
        request->held = true;
        request->granted = nullptr;
        return true;
    }
    return false;
}

void ExclusivityManager::release(std::uint64_t ticket) noexcept {
    // Called while operations finish, and from their destructors: it allocates nothing. The
    // grants it makes (one per category at most) are kept here, a few at a time.
    constexpr std::size_t kGrantsAtOnce = 8;
    std::function<void()> grants[kGrantsAtOnce];
    std::size_t granted = 0;
    {
        std::lock_guard lock(mutex_);
        auto found = requests_.find(ticket);
        if (found == requests_.end()) {
            return;
        }
        Request* request = found->second.get();
        for (const auto& category : request->categories) {
            auto line = lines_.find(category);
            if (line == lines_.end()) continue;
            auto& waiting = line->second;
            waiting.erase(std::remove(waiting.begin(), waiting.end(), request), waiting.end());
            if (waiting.empty()) lines_.erase(line);
        }
        for (const auto& category : request->categories) {
            auto line = lines_.find(category);
            if (line == lines_.end() || granted == kGrantsAtOnce) continue;
            Request* candidate = line->second.front();
            if (!candidate->held && atFrontOfEveryLine(*candidate)) {
                candidate->held = true;
                grants[granted++] = std::move(candidate->granted);
                candidate->granted = nullptr;
            }
        }
        requests_.erase(found);
    }
    for (std::size_t i = 0; i < granted; ++i) {
        try {
            if (grants[i]) grants[i]();
        } catch (...) {
            // A grant handles its own failures; one that escapes must not stop the others.
        }
    }
}

}  // namespace velkora::platform::detail
