#pragma once

// Waits, within a deadline, until operations have finished and run their did-finish observers,
// which post the calls' reports and queue the apply steps: an operation leaves its queue before
// they run, so an empty queue does not say that a call is over. Operation::waitUntilFinished
// has no time limit, so a thread of the waiter's own waits on it, started when the waiter is
// made (a sweep of thread starts makes it before anything is armed); it allocates nothing while
// it waits. The thread leaves with the waiter, or once the operation that held it ends.
#include "platform/operations/Operation.hpp"
#include "platform/operations/OperationQueue.hpp"

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

namespace velkora::testing {

class FinishWaiter {
public:
    using Deadline = std::chrono::steady_clock::time_point;

    /// Starts the waiting thread, which runs `onThread` first (a sweep marks it as the app's own).
    explicit FinishWaiter(void (*onThread)() = nullptr) : state_(std::make_shared<State>()) {
        // Detached: it may be held for good by an operation that never finishes.
        std::thread([state = state_, onThread] {
            if (onThread != nullptr) onThread();
            std::unique_lock lock(state->mutex);
            for (;;) {
                state->changed.wait(lock, [&] { return state->stop || (state->operation != nullptr && !state->finished); });
                if (state->operation == nullptr || state->finished) return;  // stopped while idle
                // The caller keeps the operation until it hears of the end.
                const platform::Operation* operation = state->operation.get();
                lock.unlock();
                operation->waitUntilFinished();
                lock.lock();
                state->finished = true;
                state->changed.notify_all();
            }
        }).detach();
    }
    ~FinishWaiter() {
        std::lock_guard lock(state_->mutex);
        state_->stop = true;
        state_->changed.notify_all();
    }
    FinishWaiter(const FinishWaiter&) = delete;
    FinishWaiter& operator=(const FinishWaiter&) = delete;

    /// Until `operation` has run its did-finish observers; false when it has not by `deadline`.
    bool waitFor(std::shared_ptr<platform::Operation> operation, Deadline deadline) {
        std::shared_ptr<platform::Operation> done;  // let go of outside the lock
        std::unique_lock lock(state_->mutex);
        // The thread is still held by an operation that did not end in time.
        if (state_->operation != nullptr) return false;
        state_->operation = std::move(operation);
        state_->finished = false;
        state_->changed.notify_all();
        if (!state_->changed.wait_until(lock, deadline, [&] { return state_->finished; })) return false;
        done = std::move(state_->operation);
        state_->operation = nullptr;
        return true;
    }

    /// Until `queue` holds no operation, each one it held having run its did-finish observers
    /// (those that observers add too); false when one has not by `deadline`, and `unfinished`
    /// then names it. One that had left the queue before is not waited for: a caller waits for
    /// what its observers do (the report, the applied reply) as well.
    bool waitForQueue(const platform::OperationQueue& queue, Deadline deadline,
                      std::shared_ptr<platform::Operation>* unfinished = nullptr) {
        for (;;) {
            const auto operations = queue.operations();
            if (operations.empty()) return true;
            for (const auto& operation : operations) {
                if (!waitFor(operation, deadline)) {
                    if (unfinished != nullptr) *unfinished = operation;
                    return false;
                }
            }
        }
    }

private:
    struct State {
        std::mutex mutex;
        std::condition_variable changed;
        std::shared_ptr<platform::Operation> operation;  // being waited for
        bool finished = false;
        bool stop = false;
    };
    std::shared_ptr<State> state_;
};

}  // namespace velkora::testing
