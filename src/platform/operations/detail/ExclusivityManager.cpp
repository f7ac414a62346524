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
    std::lock_guard lock(mutex_);
    if (requests_.count(ticket) != 0) {
        return false;  // one request per ticket; the first one stands
    }
    auto owned = std::make_unique<Request>();
    Request* request = owned.get();
    request->ticket = ticket;
    request->categories = std::move(categories);
    request->granted = std::move(granted);
    for (const auto& category : request->categories) {
        lines_[category].push_back(request);
    }
    requests_.emplace(ticket, std::move(owned));
    if (atFrontOfEveryLine(*request)) {
        request->held = true;
        request->granted = nullptr;
        return true;
    }
    return false;
}

void ExclusivityManager::release(std::uint64_t ticket) {
    std::vector<std::function<void()>> grants;
    {
        std::lock_guard lock(mutex_);
        auto found = requests_.find(ticket);
        if (found == requests_.end()) {
            return;
        }
        Request* request = found->second.get();
        std::vector<Request*> candidates;
        for (const auto& category : request->categories) {
            auto line = lines_.find(category);
            if (line == lines_.end()) continue;
            auto& waiting = line->second;
            waiting.erase(std::remove(waiting.begin(), waiting.end(), request), waiting.end());
            if (waiting.empty()) {
                lines_.erase(line);
            } else {
                candidates.push_back(waiting.front());
            }
        }
        for (Request* candidate : candidates) {
            if (!candidate->held && atFrontOfEveryLine(*candidate)) {
                candidate->held = true;
                grants.push_back(std::move(candidate->granted));
                candidate->granted = nullptr;
            }
        }
        requests_.erase(found);
    }
    for (auto& grant : grants) {
        if (grant) grant();
    }
}

}  // namespace velkora::platform::detail
