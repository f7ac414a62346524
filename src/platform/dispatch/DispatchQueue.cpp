#include "platform/dispatch/DispatchQueue.hpp"

#include "platform/dispatch/CallbackExecutor.hpp"
#include "platform/dispatch/StartRetries.hpp"

#include <pthread.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <system_error>

namespace velkora::platform {

struct DispatchQueue::State final : StartRetries::Node {
    std::mutex mutex;
    std::condition_variable wake;
    WorkList items;
    bool stopping = false;
    // The queue object while it exists; cleared by the destructor when it runs on the
    // queue's own thread, so current() never hands out a destroyed queue.
    DispatchQueue* owner = nullptr;

    ~State() { items.discardAll(); }  // a queue whose thread never started

    bool retryStarts() noexcept override {
        std::lock_guard lock(mutex);
        // A queue destroyed meanwhile drops what waited for its thread.
        if (owner == nullptr || items.empty()) return true;
        return owner->startThreadLocked();
    }
};

namespace {

thread_local DispatchQueue::State* tCurrentState = nullptr;

void nameThisThread(const std::string& label) {
    // Thread names are limited to 15 bytes; the end of a reverse-DNS label says the most.
    std::string name = label.size() > 15 ? label.substr(label.size() - 15) : label;
    if (name.size() > 1 && name.front() == '.') name.erase(0, 1);
    pthread_setname_np(pthread_self(), name.c_str());
}

void runQueue(const std::shared_ptr<DispatchQueue::State>& state, const std::string& label) {
    nameThisThread(label);
    CallbackExecutor::markLibraryThread();
    tCurrentState = state.get();
    std::unique_lock lock(state->mutex);
    for (;;) {
        state->wake.wait(lock, [&] { return state->stopping || !state->items.empty(); });
        if (state->items.empty()) {
            break;  // stopping and drained
        }
        WorkItem* item = state->items.pop();
        lock.unlock();
        item->perform();  // never throws; releases its captures before the next item
        lock.lock();
    }
    tCurrentState = nullptr;
}

}  // namespace

DispatchQueue::DispatchQueue(std::string label) : label_(std::move(label)), state_(std::make_shared<State>()) {
    state_->owner = this;
    std::lock_guard lock(state_->mutex);
    startThreadLocked();
}

bool DispatchQueue::startThreadLocked() noexcept {
    if (thread_.joinable()) return true;
    StartRetries::prepare();
    // Out of threads (or memory), the items wait: async() has the start tried again.
    try {
        thread_ = std::thread([state = state_, label = label_] { runQueue(state, label); });
        return true;
    } catch (...) {
        return false;
    }
}

DispatchQueue::~DispatchQueue() {
    {
        std::lock_guard lock(state_->mutex);
        state_->stopping = true;
        state_->owner = nullptr;
    }
    state_->wake.notify_one();
    if (!thread_.joinable()) {
        return;  // never started: what waits for it is dropped with the state
    }
    if (thread_.get_id() == std::this_thread::get_id()) {
        thread_.detach();  // last owner dropped from inside a work item; the thread keeps the state
    } else {
        thread_.join();
    }
}

const std::shared_ptr<DispatchQueue>& DispatchQueue::main() {
    // Leaked on purpose: threads of the library may still use it while the process exits.
    static auto* queue = new std::shared_ptr<DispatchQueue>(std::make_shared<DispatchQueue>("com.quendix.main"));
    return *queue;
}

void DispatchQueue::async(std::function<void()> work) { async(FunctionItem::make(std::move(work))); }

void DispatchQueue::async(WorkItem& item) noexcept {
    // Once the item is in, it may run and let go of the last owner of this queue before the
    // wake-up below: the state stays alive for it through this copy (no allocation).
    std::shared_ptr<State> state = state_;
    {
        std::lock_guard lock(state->mutex);
        state->items.push(item);
        if (!startThreadLocked()) StartRetries::owe(*state, state);
    }
    state->wake.notify_one();
}

void DispatchQueue::sync(const std::function<void()>& work) {
    if (isCurrent()) {
        work();
        return;
    }
    std::promise<void> done;
    auto finished = done.get_future();
    WorkItem& item = FunctionItem::make([&] {
        try {
            work();
            done.set_value();
        } catch (...) {
            done.set_exception(std::current_exception());
        }
    });
    {
        std::unique_lock lock(state_->mutex);
        if (!startThreadLocked()) {
            // No thread to run it, and this caller would wait for good.
            lock.unlock();
            item.discard();
            throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again),
                                    "the queue has no thread");
        }
        state_->items.push(item);
    }
    state_->wake.notify_one();
    finished.get();
}

bool DispatchQueue::isCurrent() const noexcept { return tCurrentState == state_.get(); }

DispatchQueue* DispatchQueue::current() noexcept {
    auto* state = tCurrentState;
    if (state == nullptr) {
        return nullptr;
    }
    std::lock_guard lock(state->mutex);  // the destructor may clear it from another thread
    return state->owner;
}

}  // namespace velkora::platform
