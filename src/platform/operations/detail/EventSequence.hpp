#pragma once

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
class EventSequence {
public:
    /// `keepAlive` keeps the owner of the sequence alive until the event has run. Without one
    /// (the owner is not shared yet) the event waits, in order, for the next event posted with one.
    void post(const std::shared_ptr<void>& keepAlive, std::function<void()> work,
              std::shared_ptr<DispatchQueue> target = nullptr);

private:
    struct Event {
        std::function<void()> work;
        std::shared_ptr<DispatchQueue> target;
    };

    void schedule(const std::shared_ptr<DispatchQueue>& target, std::shared_ptr<void> keepAlive);
    void drain(const std::shared_ptr<void>& keepAlive);

    std::mutex mutex_;
    // A list, not a deque: an empty deque still holds a block of several hundred bytes, and
    // every operation has a sequence, mostly empty (queued operations can number thousands).
    std::list<Event> events_;
    bool scheduled_ = false;
};

}  // namespace velkora::platform::detail
