#pragma once

#include "platform/dispatch/WorkItem.hpp"

#include <functional>
#include <list>
#include <memory>
#include <mutex>

namespace velkora::platform {
class DispatchQueue;
}

namespace velkora::platform::detail {

/// An operation's own serial sequence of events: each event runs after the ones posted before
/// it and never at the same time as another event of the sequence. Events run on the worker
/// pool, or on a dispatch queue when one is named (an operation's `execute` runs on its queue's
/// underlying dispatch queue); the sequence waits for such an event before running the next.
/// No thread is held while the sequence is empty.
///
/// The sequence itself is what the pool or the queue holds, so scheduling it allocates nothing:
/// an event that could not be stored for want of memory, or one that threw, becomes a rescue of
/// the owner, which runs in the sequence like an event and needs no memory to be queued.
class EventSequence final : private WorkItem {
public:
    class Owner {
    public:
        /// Runs in the sequence when an event was lost: the owner ends without it.
        virtual void rescue() noexcept = 0;

    protected:
        ~Owner() = default;
    };

    explicit EventSequence(Owner& owner) noexcept : owner_(owner) {}
    EventSequence(const EventSequence&) = delete;
    EventSequence& operator=(const EventSequence&) = delete;

    /// Queues `work`. `keepAlive` keeps the owner of the sequence alive until the event has run.
    /// Without one (the owner is not shared yet) the event waits, in order, for the next event
    /// posted with one. Returns false, and schedules a rescue instead, when there was no memory
    /// for the event. Throws only when the sequence cannot be scheduled at all (no worker pool
    /// could be made): then every event it held is dropped, so they keep nothing alive.
    bool post(const std::shared_ptr<void>& keepAlive, std::function<void()> work,
              std::shared_ptr<DispatchQueue> target = nullptr);
    /// As post, for a first event whose caller hears of any failure: throws std::bad_alloc
    /// instead of scheduling a rescue, and then holds nothing of it.
    void postOrThrow(const std::shared_ptr<void>& keepAlive, std::function<void()> work);
    /// Schedules a rescue of the owner, in order after the events queued so far. Allocates nothing.
    void rescue(const std::shared_ptr<void>& keepAlive) noexcept;

private:
    struct Event {
        std::function<void()> work;
        std::shared_ptr<DispatchQueue> target;
    };

    void perform() noexcept override;
    void discard() noexcept override;
    /// Hands the sequence to `target`, or to the worker pool.
    void schedule(DispatchQueue* target);
    void append(std::list<Event>& made, const std::shared_ptr<void>& keepAlive);

    Owner& owner_;
    std::mutex mutex_;
    // A list, not a deque: an empty deque still holds a block of several hundred bytes, and
    // every operation has a sequence, mostly empty (queued operations can number thousands).
    std::list<Event> events_;
    bool scheduled_ = false;      // on a queue or running; guarded by mutex_
    bool rescuePending_ = false;  // guarded by mutex_
    std::shared_ptr<void> keepAlive_;  // while scheduled; guarded by mutex_
};

}  // namespace velkora::platform::detail
