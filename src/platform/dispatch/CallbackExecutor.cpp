#include "platform/dispatch/CallbackExecutor.hpp"

#include <pthread.h>

#include <condition_variable>
#include <mutex>
#include <thread>

namespace velkora::platform {

struct CallbackExecutor::State {
    std::string threadName;
    std::size_t maxThreads = 1;
    std::chrono::milliseconds keepAlive{0};

    mutable std::mutex mutex;
    std::condition_variable wake;
    WorkList items;
    std::size_t threads = 0;  // alive, busy or idle
    std::size_t idle = 0;     // waiting for an item
    bool closing = false;

    ~State() { items.discardAll(); }
};

namespace {

thread_local bool tLibraryThread = false;

void runThread(const std::shared_ptr<CallbackExecutor::State>& state) {
    pthread_setname_np(pthread_self(), state->threadName.substr(0, 15).c_str());
    std::unique_lock lock(state->mutex);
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
    std::unique_lock lock(state_->mutex);
    state_->items.push(item);
    // Every waiting item needs a thread of its own: an idle one, else a new one.
    if (state_->items.size() <= state_->idle) {
        lock.unlock();
        state_->wake.notify_one();
        return;
    }
    if (state_->threads >= state_->maxThreads) {
        return;  // the first thread to come free takes it
    }
    if (startThreadLocked()) return;
    if (state_->threads > 0) {
        return;  // a running thread takes it when free
    }
    if (!tLibraryThread) {
        // The app's own thread: run the items here rather than lose them.
        while (WorkItem* waiting = state_->items.pop()) {
            lock.unlock();
            waiting->perform();
            lock.lock();
        }
        return;
    }
    // A library thread must not run app code (a worker or the network thread would stall every
    // exchange behind it). Threads run out only for a while: try again shortly, and if none
    // starts still, the item waits for the thread the next post starts.
    for (auto pause = std::chrono::milliseconds(1); pause <= std::chrono::milliseconds(64); pause *= 2) {
        lock.unlock();
        std::this_thread::sleep_for(pause);
        lock.lock();
        if (state_->items.empty() || state_->threads > 0 || startThreadLocked()) return;
    }
}

bool CallbackExecutor::startThreadLocked() {
    ++state_->threads;
    try {
        std::thread([state = state_] { runThread(state); }).detach();
        return true;
    } catch (...) {
        --state_->threads;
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
