#pragma once

#include "platform/dispatch/WorkItem.hpp"

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

namespace velkora::platform {

/// Runs work items that may block for a long time, such as the host app's callbacks, so that
/// they hold up nothing but themselves. An item starts at once on an idle thread, or on a new
/// one when all threads are busy, up to `maxThreads`; past that bound items wait for the first
/// thread to come free. A thread that found nothing to do for `keepAlive` ends, so an idle
/// executor has no threads and no wake-ups. Items may post further items and may wait for them.
/// Items run concurrently; no order between them is promised.
class CallbackExecutor {
public:
    /// The process-wide executor of the library's callbacks (threads "velkora.report", at most
    /// 64, kept 2 s when idle). Created on first use, never destroyed.
    static CallbackExecutor& shared();

    CallbackExecutor(std::string threadName, std::size_t maxThreads, std::chrono::milliseconds keepAlive);
    /// Does not wait: items already posted still run, and idle threads end at once.
    ~CallbackExecutor();
    CallbackExecutor(const CallbackExecutor&) = delete;
    CallbackExecutor& operator=(const CallbackExecutor&) = delete;

    /// Queues `work`. When no thread exists and none can be started, runs it on the calling
    /// thread instead, so that no item is lost; on a library thread (see markLibraryThread) the
    /// item waits instead, and the thread start is tried again, with growing pauses, until one
    /// starts (see StartRetries).
    /// Throws std::bad_alloc, queueing nothing, when there is no memory for the item.
    void post(std::function<void()> work);
    /// As above, with an item made beforehand: allocates nothing, never fails.
    void post(WorkItem& item) noexcept;

    /// Marks the calling thread as one of the library's own, on which app code never runs.
    static void markLibraryThread() noexcept;

    /// Threads alive now, busy or idle.
    std::size_t threadCount() const;
    /// Items posted that no thread has taken yet.
    std::size_t waitingCount() const;

    struct State;  ///< internal; opaque outside CallbackExecutor.cpp

private:
    std::shared_ptr<State> state_;
};

}  // namespace velkora::platform
