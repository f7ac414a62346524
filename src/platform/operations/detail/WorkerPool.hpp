#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>

namespace velkora::platform::detail {

/// The small fixed pool of threads on which every operation's events run (groups' children
/// included). Threads are named "velkora.worker" and sleep while there is nothing to do.
/// Created on first use and never destroyed.
class WorkerPool {
public:
    static WorkerPool& shared();

    void post(std::function<void()> work);
    static bool isWorkerThread() noexcept;
    std::size_t threadCount() const noexcept { return threadCount_; }

    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

private:
    explicit WorkerPool(std::size_t threads);
    void run();

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> items_;
    std::size_t threadCount_;
};

}  // namespace velkora::platform::detail
