#include "platform/operations/detail/WorkerPool.hpp"

#include "platform/dispatch/CallbackExecutor.hpp"
#include "platform/dispatch/StartRetries.hpp"

#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <system_error>
#include <thread>

namespace velkora::platform::detail {

namespace {
thread_local bool tIsWorker = false;

// How long a kept item may wait behind a worker's item that does not end.
constexpr auto kWatchTick = std::chrono::milliseconds(1);

// Pauses between tries to start the missing threads.
constexpr std::chrono::milliseconds kFirstRetryPause{1};
constexpr std::chrono::milliseconds kLongestRetryPause{256};
}  // namespace

WorkerPool& WorkerPool::shared() {
    // Never destroyed: operations may still post work while the process exits. A pool that
    // could not start a single worker throws, and the next call tries again.
    static auto* pool = new WorkerPool(std::clamp<std::size_t>(std::thread::hardware_concurrency(), 2, 4));
    return *pool;
}

WorkerPool::WorkerPool(std::size_t threads) : threadCount_(threads), retryPause_(kFirstRetryPause) {
    // Threads last, once nothing else can fail: each one captures `this`.
    std::lock_guard lock(mutex_);
    startMissingThreadsLocked();
    if (workers_ == 0) {
        throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again),
                                "no worker thread could be started");
    }
}

void WorkerPool::startMissingThreadsLocked() noexcept {
    // A start that fails (no threads or memory left) is tried again by an idle worker; the
    // workers that did start carry the work meanwhile. Workers first: they carry the work.
    for (std::size_t missing = threadCount_ - workers_; missing > 0; --missing) {
        try {
            std::thread([this] { run(); }).detach();
            ++workers_;
        } catch (...) {
        }
    }
    if (!watching_ && workers_ > 0) {
        try {
            std::thread([this] { watch(); }).detach();
            watching_ = true;
        } catch (...) {
        }
    }
    if (workers_ > 0) StartRetries::prepare();
}

bool WorkerPool::wholeLocked() const noexcept {
    return workers_ == threadCount_ && watching_ && StartRetries::running();
}

void WorkerPool::post(std::function<void()> work) { post(FunctionItem::make(std::move(work))); }

void WorkerPool::post(WorkItem& item) noexcept {
    bool wakeWorker = true;
    bool wakeWatch = false;
    {
        std::lock_guard lock(mutex_);
        items_.push(item);
        if (!wholeLocked()) startMissingThreadsLocked();
        if (tIsWorker && watching_) {
            // This worker is awake and takes the items as soon as its own ends; the watch wakes
            // another if it does not.
            wakeWorker = false;
            keptSinceTick_ = true;
            wakeWatch = !watchArmed_;
            watchArmed_ = true;
        }
    }
    if (wakeWorker) wake_.notify_one();
    if (wakeWatch) watchWake_.notify_one();
}

bool WorkerPool::isWorkerThread() noexcept { return tIsWorker; }

void WorkerPool::run() {
    tIsWorker = true;
    CallbackExecutor::markLibraryThread();
    pthread_setname_np(pthread_self(), "velkora.worker");
    std::unique_lock lock(mutex_);
    for (;;) {
        if (items_.empty() && !retrying_ && !wholeLocked()) {
            // Idle while the pool lacks threads: this worker starts them, pausing longer after
            // each failure, until they all run or an item comes.
            retrying_ = true;
            while (items_.empty() && !wholeLocked()) {
                wake_.wait_for(lock, retryPause_);
                if (!items_.empty()) break;
                startMissingThreadsLocked();
                retryPause_ = std::min(retryPause_ * 2, kLongestRetryPause);
            }
            retrying_ = false;
            if (!wholeLocked()) wake_.notify_all();  // another idle worker goes on with it
        }
        wake_.wait(lock, [this] { return !items_.empty() || (!retrying_ && !wholeLocked()); });
        if (items_.empty()) continue;
        WorkItem* item = items_.pop();
        ++taken_;
        lock.unlock();
        item->perform();  // never throws; may free the item
        lock.lock();
    }
}

void WorkerPool::watch() {
    pthread_setname_np(pthread_self(), "velkora.watch");
    std::unique_lock lock(mutex_);
    std::uint64_t takenAtTick = taken_;
    for (;;) {
        if (!watchArmed_) {
            watchWake_.wait(lock, [this] { return watchArmed_; });
            takenAtTick = taken_;
            keptSinceTick_ = false;
        }
        watchWake_.wait_for(lock, kWatchTick);
        // Items waiting while none was taken for a tick: a worker that kept one is stuck.
        if (!items_.empty() && taken_ == takenAtTick) wake_.notify_one();
        if (!keptSinceTick_ && items_.empty()) watchArmed_ = false;  // sleeps until the next kept item
        keptSinceTick_ = false;
        takenAtTick = taken_;
    }
}

}  // namespace velkora::platform::detail
