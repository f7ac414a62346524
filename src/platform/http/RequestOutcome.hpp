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
    ~RequestOutcome() {
        while (Waiting* item = first_) {
            first_ = item->next;
            item->discard();
        }
    }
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
        auto* item = new Waiting(std::move(queue), std::move(completion));
        {
            std::lock_guard lock(mutex_);
            if (!delivered_) {
                (last_ != nullptr ? last_->next : first_) = item;
                last_ = item;
                return;
            }
            item->outcome = result_;
        }
        item->queue->async(*item);
    }
    /// Hands the outcome set before to every completion added so far and to all later ones.
    /// Allocates nothing: each completion's work item was made when it was added.
    void deliver() noexcept {
        Waiting* item = nullptr;
        std::shared_ptr<const Response> outcome;
        {
            std::lock_guard lock(mutex_);
            delivered_ = true;
            item = std::exchange(first_, nullptr);
            last_ = nullptr;
            outcome = result_;
        }
        while (item != nullptr) {
            Waiting* next = std::exchange(item->next, nullptr);
            item->outcome = outcome;
            item->queue->async(*item);
            item = next;
        }
    }

private:
    class Waiting final : public WorkItem {
    public:
        Waiting(std::shared_ptr<DispatchQueue> on, Completion completion)
            : queue(std::move(on)), completion_(std::move(completion)) {}
        std::shared_ptr<DispatchQueue> queue;
        std::shared_ptr<const Response> outcome;
        Waiting* next = nullptr;  // in the list of those waiting

        void perform() noexcept override {
            try {
                if (outcome) completion_(*outcome);
            } catch (...) {
                // The completion handles its own failures; one that escapes must not stop the queue.
            }
            delete this;
        }
        void discard() noexcept override { delete this; }

    private:
        Completion completion_;
    };

    mutable std::mutex mutex_;
    std::shared_ptr<const Response> result_;
    bool delivered_ = false;
    Waiting* first_ = nullptr;  // completions not yet handed the outcome, in the order added
    Waiting* last_ = nullptr;
};

}  // namespace velkora::platform
