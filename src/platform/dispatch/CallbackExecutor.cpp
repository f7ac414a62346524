#include "platform/dispatch/CallbackExecutor.hpp"

#include "platform/dispatch/StartRetries.hpp"

#include <pthread.h>

#include <condition_variable>
#include <mutex>
#include <thread>

namespace velkora::platform {

struct CallbackExecutor::State final : StartRetries::Node, std::enable_shared_from_this<State> {
    std::string threadName;
    std::size_t maxThreads = 1;
    std::chrono::milliseconds keepAlive{0};

    mutable std::mutex mutex;
    std::condition_variable wake;
    WorkList items;
    std::size_t threads = 0;    // alive, busy or idle
    std::size_t idle = 0;       // waiting for an item
    std::size_t launching = 0;  // started, and about to take an item
    bool closing = false;

    /// Waiting items that no idle or starting thread will take.
    bool wantsThreadLocked() const { return items.size() > idle + launching && threads < maxThreads; }
    bool startThreadLocked() noexcept;
    /// With the mutex held: a thread that could not start is tried again later, by a thread that
    /// exists, so the items get one without waiting for the next post.
    void oweThreadLocked() noexcept { StartRetries::owe(*this, shared_from_this()); }

    bool retryStarts() noexcept override {
        std::lock_guard lock(mutex);
        while (wantsThreadLocked()) {
            if (!startThreadLocked()) return false;
        }
        return true;
    }

    ~State() { items.discardAll(); }
};

namespace {

thread_local bool tLibraryThread = false;

void runThread(const std::shared_ptr<CallbackExecutor::State>& state) {
    pthread_setname_np(pthread_self(), state->threadName.substr(0, 15).c_str());
    std::unique_lock lock(state->mutex);
    --state->launching;
    for (;;) {
        if (state->items.empty()) {
            ++state->idle;
            // One timed wait: a thread with nothing to do ends instead of waking again.
            const bool found = state->wake.wait_for(lock, state->keepAlive, [&] {
                return !state->items.empty() || state->closing;
            });
            --state->idle;
            if (!found || state->items.empty()) break;
        }
        WorkItem* item = state->items.pop();
        lock.unlock();
        item->perform();  // never throws; releases its captures before the lock is taken again
        lock.lock();
    }
    --state->threads;
}

}  // namespace

CallbackExecutor& CallbackExecutor::shared() {
    // Never destroyed: operations may still report while the process exits.
    static auto* executor = new CallbackExecutor("velkora.report", 64, std::chrono::seconds(2));
    return *executor;
}

CallbackExecutor::CallbackExecutor(std::string threadName, std::size_t maxThreads, std::chrono::milliseconds keepAlive)
    : state_(std::make_shared<State>()) {
    state_->threadName = std::move(threadName);
    state_->maxThreads = maxThreads == 0 ? 1 : maxThreads;
    state_->keepAlive = keepAlive;
}

CallbackExecutor::~CallbackExecutor() {
    {
        std::lock_guard lock(state_->mutex);
        state_->closing = true;
    }
    state_->wake.notify_all();
}

void CallbackExecutor::post(std::function<void()> work) { post(FunctionItem::make(std::move(work))); }

void CallbackExecutor::post(WorkItem& item) noexcept {
    // Once the item is in, it may run and let go of the last owner of this executor, on a thread
    // of its own before the wake-up below or here when run inline: from then on only this copy
    // keeps the state (no allocation).
    const std::shared_ptr<State> state = state_;
    std::unique_lock lock(state->mutex);
    state->items.push(item);
    // Every waiting item needs a thread of its own: an idle one, else a new one.
    if (!state->wantsThreadLocked()) {
        lock.unlock();
        state->wake.notify_one();
        return;
    }
    if (state->startThreadLocked()) return;
    if (state->threads == 0 && !tLibraryThread) {
        // The app's own thread: run the items here rather than leave them waiting.
        while (WorkItem* waiting = state->items.pop()) {
            lock.unlock();
            waiting->perform();
            lock.lock();
        }
        return;
    }
    // A library thread must not run app code (a worker or the network thread would stall every
    // exchange behind it), and a busy thread may be held by a slow callback for long: the item
    // waits for the thread that the retry starts, or for a running thread that comes free.
    state->oweThreadLocked();
}

bool CallbackExecutor::State::startThreadLocked() noexcept {
    StartRetries::prepare();
    ++threads;
    ++launching;
    try {
        std::thread([state = shared_from_this()] { runThread(state); }).detach();
        return true;
    } catch (...) {
        --launching;
        --threads;
        return false;
    }
}

void CallbackExecutor::markLibraryThread() noexcept { tLibraryThread = true; }

std::size_t CallbackExecutor::threadCount() const {
    std::lock_guard lock(state_->mutex);
    return state_->threads;
}

std::size_t CallbackExecutor::waitingCount() const {
    std::lock_guard lock(state_->mutex);
    return state_->items.size();
}

}  // namespace velkora::platform
