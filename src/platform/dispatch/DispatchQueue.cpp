#include "platform/dispatch/DispatchQueue.hpp"

#include <future>

namespace velkora::platform {

namespace {
thread_local DispatchQueue* tCurrentQueue = nullptr;
}

DispatchQueue::DispatchQueue(std::string label) : label_(std::move(label)) {
    thread_ = std::thread([this] { run(); });
}

DispatchQueue::~DispatchQueue() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_one();
    if (thread_.get_id() == std::this_thread::get_id()) {
        thread_.detach();  // last owner dropped from inside a work item
    } else {
        thread_.join();
    }
}

const std::shared_ptr<DispatchQueue>& DispatchQueue::main() {
    // Leaked on purpose: threads of the library may still use it while the process exits.
    static auto* queue = new std::shared_ptr<DispatchQueue>(std::make_shared<DispatchQueue>("com.quendix.main"));
    return *queue;
}

void DispatchQueue::async(std::function<void()> work) {
    {
        std::lock_guard lock(mutex_);
        items_.push_back(std::move(work));
    }
    wake_.notify_one();
}

void DispatchQueue::sync(const std::function<void()>& work) {
    if (isCurrent()) {
        work();
        return;
    }
    std::promise<void> done;
    auto finished = done.get_future();
    async([&] {
        try {
            work();
            done.set_value();
        } catch (...) {
            done.set_exception(std::current_exception());
        }
    });
    finished.get();
}

bool DispatchQueue::isCurrent() const noexcept { return tCurrentQueue == this; }

DispatchQueue* DispatchQueue::current() noexcept { return tCurrentQueue; }

void DispatchQueue::run() {
    tCurrentQueue = this;
    std::unique_lock lock(mutex_);
    for (;;) {
        wake_.wait(lock, [this] { return stopping_ || !items_.empty(); });
        if (items_.empty()) {
            break;  // stopping and drained
        }
        auto work = std::move(items_.front());
        items_.pop_front();
        lock.unlock();
        try {
            work();
        } catch (...) {
            // A work item must not take the host app down with it.
        }
        work = nullptr;  // release captures outside the lock, before the next item
        lock.lock();
    }
    tCurrentQueue = nullptr;
}

}  // namespace velkora::platform
