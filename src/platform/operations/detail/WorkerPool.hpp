#pragma once

#include "platform/dispatch/WorkItem.hpp"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>

namespace velkora::platform::detail {

/// The small fixed pool of threads on which every operation's events run (groups' children
/// included). Threads are named "velkora.worker" and sleep while there is nothing to do.
/// Created on first use and never destroyed.
///
/// Most work is posted by a worker for the next steps of the flow it runs, and waking another
/// thread for them costs more than the steps themselves. So what a worker posts wakes nobody:
/// that worker takes it once its own item ends, and any worker that is awake may take it
/// before. In case the item blocks instead, a watch thread ("velkora.watch"), awake only
/// while such items are about, wakes a worker when items waited a whole tick with none taken;
/// while there is no watch thread, what a worker posts wakes another worker.
///
/// Threads that could not start are started again by an idle worker, with growing pauses,
/// until the pool has them all; so is the thread of StartRetries, which the pool keeps running.
class WorkerPool {
public:
    static WorkerPool& shared();

    /// Throws std::bad_alloc, queueing nothing, when there is no memory for the item.
    void post(std::function<void()> work);
    /// Queues an item made beforehand: allocates nothing, never fails.
    void post(WorkItem& item) noexcept;
    static bool isWorkerThread() noexcept;
    std::size_t threadCount() const noexcept { return threadCount_; }

    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

private:
    explicit WorkerPool(std::size_t threads);
    void startMissingThreadsLocked() noexcept;
    bool wholeLocked() const noexcept;
    void run();
    void watch();

    std::mutex mutex_;
    std::condition_variable wake_;
    WorkList items_;
    std::size_t threadCount_;
    std::size_t workers_ = 0;  // started, guarded by mutex_
    bool watching_ = false;    // the watch thread started, guarded by mutex_
    bool retrying_ = false;    // an idle worker starts the missing threads, guarded by mutex_
    std::chrono::milliseconds retryPause_;  // guarded by mutex_
    // Watch state, guarded by mutex_.
    std::condition_variable watchWake_;
    bool watchArmed_ = false;
    bool keptSinceTick_ = false;
    std::uint64_t taken_ = 0;
};

}  // namespace velkora::platform::detail
