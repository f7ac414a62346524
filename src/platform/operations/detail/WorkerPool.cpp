#include "platform/operations/detail/WorkerPool.hpp"

#include <pthread.h>

#include <algorithm>
#include <thread>

namespace velkora::platform::detail {

namespace {
thread_local bool tIsWorker = false;
}

WorkerPool& WorkerPool::shared() {
    // Never destroyed: operations may still post work while the process exits.
    static auto* pool = new WorkerPool(std::clamp<std::size_t>(std::thread::hardware_concurrency(), 2, 4));
    return *pool;
}

WorkerPool::WorkerPool(std::size_t threads) : threadCount_(threads) {
    for (std::size_t i = 0; i < threads; ++i) {
        std::thread([this] { run(); }).detach();
    }
}

void WorkerPool::post(std::function<void()> work) {
    {
        std::lock_guard lock(mutex_);
        items_.push_back(std::move(work));
    }
    wake_.notify_one();
}

bool WorkerPool::isWorkerThread() noexcept { return tIsWorker; }

void WorkerPool::run() {
    tIsWorker = true;
    pthread_setname_np(pthread_self(), "velkora.worker");
    std::unique_lock lock(mutex_);
    for (;;) {
        wake_.wait(lock, [this] { return !items_.empty(); });
        auto work = std::move(items_.front());
        items_.pop_front();
        lock.unlock();
        try {
            work();
        } catch (...) {
            // Work items report their own failures; none may stop a worker.
        }
        work = nullptr;  // release captures before taking the lock again
        lock.lock();
    }
}

}  // namespace velkora::platform::detail
