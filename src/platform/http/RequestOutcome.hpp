#pragma once

#include "platform/dispatch/DispatchQueue.hpp"
#include "platform/dispatch/WorkItem.hpp"

#include <functional>
#include <memory>
#include <mutex>
#include <utility>

namespace velkora::platform {

/// A request's outcome and the completions that wait for it. Each completion runs exactly
/// once, on its queue: when the outcome is delivered, or at once when it was delivered already.
template <class Response>
class RequestOutcome {
public:
    using Completion = std::function<void(const Response&)>;

    RequestOutcome() = default;
    ~RequestOutcome() { waiting_.discardAll(); }
    RequestOutcome(const RequestOutcome&) = delete;
    RequestOutcome& operator=(const RequestOutcome&) = delete;

    /// Keeps the outcome; completions hear of it only on `deliver`.
    void set(std::shared_ptr<const Response> outcome) noexcept {
        std::lock_guard lock(mutex_);
        result_ = std::move(outcome);
    }
    /// The outcome once set, else null.
    std::shared_ptr<const Response> get() const {
        std::lock_guard lock(mutex_);
        return result_;
    }
    /// Adds `completion`, to run on `queue` (the main queue when null). Throws, with nothing
    /// added, when there is no memory for it.
    void whenDelivered(std::shared_ptr<DispatchQueue> queue, Completion completion) {
        if (!completion) return;
        if (!queue) queue = DispatchQueue::main();
        auto* item = new Waiting(std::move(queue), Handing{std::move(completion)});
        {
            std::lock_guard lock(mutex_);
            if (!delivered_) {
                waiting_.push(*item);
                return;
            }
            item->value = result_;
        }
        item->queue->async(*item);
    }
    /// Hands the outcome set before to every completion added so far and to all later ones.
    /// Allocates nothing: each completion's work item was made when it was added.
    void deliver() noexcept {
        WorkList waiting;
        std::shared_ptr<const Response> outcome;
        {
            std::lock_guard lock(mutex_);
            delivered_ = true;
            while (WorkItem* item = waiting_.pop()) waiting.push(*item);
            outcome = result_;
        }
        while (WorkItem* next = waiting.pop()) {
            auto& item = static_cast<Waiting&>(*next);
            item.value = outcome;
            item.queue->async(item);
        }
    }

private:
    // Hands the kept outcome to the completion, which takes it by reference.
    struct Handing {
        Completion completion;
        void operator()(const std::shared_ptr<const Response>& outcome) const {
            if (outcome) completion(*outcome);
        }
    };
    using Waiting = CompletionItem<std::shared_ptr<const Response>, Handing>;

    mutable std::mutex mutex_;
    std::shared_ptr<const Response> result_;
    bool delivered_ = false;
    WorkList waiting_;  // completions not yet handed the outcome, in the order added
};

}  // namespace velkora::platform
