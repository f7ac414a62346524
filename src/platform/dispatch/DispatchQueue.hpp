#pragma once

#include "platform/dispatch/WorkItem.hpp"

#include <functional>
#include <memory>
#include <string>
#include <thread>

namespace velkora::platform {

/// A serial queue: work items run one at a time, in the order added, on one thread that
/// the queue owns. The thread sleeps while the queue is empty. When the thread cannot be
/// started (no threads left), items wait and the start is tried again until it succeeds (see
/// StartRetries).
class DispatchQueue {
public:
    explicit DispatchQueue(std::string label);
    /// Runs what is already queued, then stops the thread. When the last owner lets go from
    /// inside one of the queue's own work items, the thread drains and ends on its own.
    ~DispatchQueue();
    DispatchQueue(const DispatchQueue&) = delete;
    DispatchQueue& operator=(const DispatchQueue&) = delete;

    /// The library's stand-in of the main queue; created on first use, never destroyed.
    static const std::shared_ptr<DispatchQueue>& main();

    const std::string& label() const noexcept { return label_; }

    /// Throws std::bad_alloc, queueing nothing, when there is no memory for the item.
    void async(std::function<void()> work);
    /// Queues an item made beforehand: allocates nothing, never fails.
    void async(WorkItem& item) noexcept;
    /// Runs `work` on the queue and waits for it. Runs it at once when called on the queue.
    /// Never call it from a thread that the queue's own work may wait for. Throws
    /// std::system_error, without running `work`, when the queue has no thread and none starts.
    void sync(const std::function<void()>& work);
    /// True when the calling thread is running a work item of this queue.
    bool isCurrent() const noexcept;
    /// The queue whose work item the calling thread runs, or null.
    static DispatchQueue* current() noexcept;

    struct State;  ///< internal; opaque outside DispatchQueue.cpp

private:
    bool startThreadLocked() noexcept;  // with the state's mutex held

    std::string label_;
    // Shared with the thread, so the thread can outlive the queue object when the queue is
    // released from inside its own work item.
    std::shared_ptr<State> state_;
    std::thread thread_;  // guarded by the state's mutex until the destructor
};

}  // namespace velkora::platform
