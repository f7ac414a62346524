#include "platform/operations/detail/EventSequence.hpp"

#include "platform/dispatch/DispatchQueue.hpp"
#include "platform/operations/detail/WorkerPool.hpp"

namespace velkora::platform::detail {

void EventSequence::post(const std::shared_ptr<void>& keepAlive, std::function<void()> work,
                         std::shared_ptr<DispatchQueue> target) {
    std::shared_ptr<DispatchQueue> first;
    {
        std::lock_guard lock(mutex_);
        events_.push_back(Event{std::move(work), std::move(target)});
        if (scheduled_ || !keepAlive) {
            return;  // without an owner yet, it waits for the first event posted with one
        }
        scheduled_ = true;
        first = events_.front().target;
    }
    schedule(first, keepAlive);
}

void EventSequence::schedule(const std::shared_ptr<DispatchQueue>& target, std::shared_ptr<void> keepAlive) {
    auto run = [this, keepAlive = std::move(keepAlive)] { drain(keepAlive); };
    if (target) {
        target->async(std::move(run));
    } else {
        WorkerPool::shared().post(std::move(run));
    }
}

void EventSequence::drain(const std::shared_ptr<void>& keepAlive) {
    for (;;) {
        Event event;
        {
            std::lock_guard lock(mutex_);
            if (events_.empty()) {
                scheduled_ = false;
                return;
            }
            auto& next = events_.front();
            bool rightThread = next.target ? next.target->isCurrent() : WorkerPool::isWorkerThread();
            if (!rightThread) {
                // Hop; the sequence stays scheduled, so nothing else runs in between.
                auto target = next.target;
                schedule(target, keepAlive);
                return;
            }
            event = std::move(next);
            events_.pop_front();
        }
        try {
            event.work();
        } catch (...) {
            // Events catch and report their own failures; one that escapes is dropped.
        }
    }
}

}  // namespace velkora::platform::detail
