#pragma once

#include "platform/dispatch/DispatchQueue.hpp"

#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace velkora::platform {

/// A request's outcome and the completions that wait for it. Each completion runs exactly
/// once, on its queue: when the outcome is delivered, or at once when it was delivered already.
template <class Response>
class RequestOutcome {
public:
    using Completion = std::function<void(const Response&)>;

    /// Keeps the outcome; completions hear of it only on `deliver`.
    void set(std::shared_ptr<const Response> outcome) {
        std::lock_guard lock(mutex_);
        result_ = std::move(outcome);
    }
    /// The outcome once set, else null.
    std::shared_ptr<const Response> get() const {
        std::lock_guard lock(mutex_);
        return result_;
    }
    /// Adds `completion`, to run on `queue` (the main queue when null).
    void whenDelivered(std::shared_ptr<DispatchQueue> queue, Completion completion) {
        if (!completion) return;
        if (!queue) queue = DispatchQueue::main();
        std::shared_ptr<const Response> outcome;
        {
            std::lock_guard lock(mutex_);
            if (!delivered_) {
                waiting_.emplace_back(std::move(queue), std::move(completion));
                return;
            }
            outcome = result_;
        }
        queue->async([completion = std::move(completion), outcome] { completion(*outcome); });
    }
    /// Hands the outcome set before to every completion added so far and to all later ones.
    void deliver() {
        std::vector<std::pair<std::shared_ptr<DispatchQueue>, Completion>> waiting;
        std::shared_ptr<const Response> outcome;
        {
            std::lock_guard lock(mutex_);
            delivered_ = true;
            waiting.swap(waiting_);
            outcome = result_;
        }
        for (auto& [queue, completion] : waiting) {
            queue->async([completion = std::move(completion), outcome] { completion(*outcome); });
        }
    }

private:
    mutable std::mutex mutex_;
    std::shared_ptr<const Response> result_;
    bool delivered_ = false;
    std::vector<std::pair<std::shared_ptr<DispatchQueue>, Completion>> waiting_;
};

}  // namespace velkora::platform
