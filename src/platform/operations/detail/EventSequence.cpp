#include "platform/operations/detail/EventSequence.hpp"

#include "platform/dispatch/DispatchQueue.hpp"
#include "platform/operations/detail/WorkerPool.hpp"

namespace velkora::platform::detail {

bool EventSequence::post(const std::shared_ptr<void>& keepAlive, std::function<void()> work,
                         std::shared_ptr<DispatchQueue> target) {
    std::list<Event> made;
    try {
        made.push_back(Event{std::move(work), std::move(target)});
    } catch (...) {
        if (keepAlive) rescue(keepAlive);
        return false;
    }
    append(made, keepAlive);
    return true;
}

void EventSequence::postOrThrow(const std::shared_ptr<void>& keepAlive, std::function<void()> work) {
    std::list<Event> made;
    made.push_back(Event{std::move(work), nullptr});
    append(made, keepAlive);
}

void EventSequence::append(std::list<Event>& made, const std::shared_ptr<void>& keepAlive) {
    DispatchQueue* first = nullptr;
    {
        std::lock_guard lock(mutex_);
        events_.splice(events_.end(), made);
        if (scheduled_ || !keepAlive) {
            return;  // without an owner yet, it waits for the first event posted with one
        }
        scheduled_ = true;
        keepAlive_ = keepAlive;
        first = rescuePending_ ? nullptr : events_.front().target.get();
    }
    try {
        schedule(first);
    } catch (...) {
        // No worker pool: nothing of this sequence can ever run. Its events go, so that what
        // they hold (the owner itself, often) is not kept alive by them.
        std::list<Event> dropped;
        std::shared_ptr<void> owner;
        {
            std::lock_guard lock(mutex_);
            dropped.swap(events_);
            owner.swap(keepAlive_);
            scheduled_ = false;
            rescuePending_ = false;
        }
        throw;
    }
}

void EventSequence::rescue(const std::shared_ptr<void>& keepAlive) noexcept {
    {
        std::lock_guard lock(mutex_);
        rescuePending_ = true;
        if (scheduled_ || !keepAlive) return;  // the running or queued sequence sees it
        scheduled_ = true;
        keepAlive_ = keepAlive;
    }
    try {
        schedule(nullptr);
    } catch (...) {
        // No worker pool was ever made, so none of the owner's events ran either.
        std::shared_ptr<void> owner;
        std::lock_guard lock(mutex_);
        owner.swap(keepAlive_);
        scheduled_ = false;
    }
}

void EventSequence::schedule(DispatchQueue* target) {
    if (target != nullptr) {
        target->async(static_cast<WorkItem&>(*this));
    } else {
        WorkerPool::shared().post(static_cast<WorkItem&>(*this));
    }
}

void EventSequence::perform() noexcept {
    for (;;) {
        Event event;
        bool rescueNow = false;
        {
            std::unique_lock lock(mutex_);
            if (rescuePending_) {
                rescuePending_ = false;
                rescueNow = true;
            } else if (events_.empty()) {
                scheduled_ = false;
                std::shared_ptr<void> owner = std::move(keepAlive_);
                lock.unlock();
                return;  // `owner` may be the last reference: nothing of this sequence is used after
            } else {
                auto& next = events_.front();
                bool rightThread = next.target ? next.target->isCurrent() : WorkerPool::isWorkerThread();
                if (!rightThread) {
                    // Hop; the sequence stays scheduled, so nothing else runs in between. The
                    // target is held by the event, which stays first until it runs.
                    DispatchQueue* target = next.target.get();
                    lock.unlock();
                    schedule(target);  // allocates nothing; the pool exists once anything ran
                    return;
                }
                event = std::move(next);
                events_.pop_front();
            }
        }
        if (rescueNow) {
            owner_.rescue();
            continue;
        }
        try {
            event.work();
        } catch (...) {
            // An event that throws (no memory for its step) must not leave its owner waiting
            // for good: the owner ends without it.
            owner_.rescue();
        }
    }
}

void EventSequence::discard() noexcept {
    // Only a dispatch queue that went away without running what it held does this.
    std::shared_ptr<void> owner;
    std::lock_guard lock(mutex_);
    owner.swap(keepAlive_);
    scheduled_ = false;
}

}  // namespace velkora::platform::detail
