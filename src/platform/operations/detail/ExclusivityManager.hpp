#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace velkora::platform::detail {

/// Mutual exclusion by category, process wide. A request names all of an operation's
/// categories and is granted all of them at once, never some, so two requests that share
/// categories in any order cannot hold one each and wait for the other. Requests wait in one
/// line per category, in the order they were made, so each is served in turn.
class ExclusivityManager {
public:
    static ExclusivityManager& shared();

    /// Asks for `categories` for `ticket`. Returns true when they are granted at once
    /// (`granted` is then dropped); otherwise `granted` runs once they are, on the thread
    /// that releases them, without any lock held.
    bool request(std::uint64_t ticket, std::vector<std::string> categories, std::function<void()> granted);
    /// Gives back what `ticket` holds, or withdraws its waiting request. Unknown tickets are ignored.
    void release(std::uint64_t ticket) noexcept;

private:
    struct Request {
        std::uint64_t ticket = 0;
        std::vector<std::string> categories;
        std::function<void()> granted;
        bool held = false;
    };

    bool atFrontOfEveryLine(const Request& request) const;

    std::mutex mutex_;
    std::unordered_map<std::uint64_t, std::unique_ptr<Request>> requests_;
    std::unordered_map<std::string, std::deque<Request*>> lines_;
};

}  // namespace velkora::platform::detail
