#pragma once

#include "platform/operations/Operations.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace optest {

using namespace velkora::platform;
using namespace std::chrono_literals;

/// Guard against a hang: a test that waits longer than this has found a deadlock.
inline constexpr auto kHangGuard = 30s;

/// Waits until a condition holds, re-checking it whenever notify() is called. The condition is
/// checked under the signal's lock, and `change` runs under it too, so a waiter that sees the
/// change can never destroy the signal while a notifier still uses it.
class Signal {
public:
    void notify(const std::function<void()>& change = nullptr) {
        std::lock_guard lock(mutex_);
        if (change) change();
        changed_.notify_all();
    }
    bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = kHangGuard) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, limit, done);
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
};

/// Polls a condition (for states that no callback announces); gives up after the hang guard.
inline bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = kHangGuard) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

/// Counts live test operations, so tests can see that memory returns.
inline std::atomic<int>& liveOperations() {
    static std::atomic<int> count{0};
    return count;
}

/// A test error of its own kind, with a number to tell instances apart.
class TestError final : public ErrorValue {
public:
    explicit TestError(int number) : number_(number) {}
    velkora::NSError bridged() const override { return velkora::NSError("Test.TestError", number_); }
    int number() const noexcept { return number_; }

private:
    int number_;
};

inline int testErrorNumber(const std::optional<Error>& error) {
    if (!error) return -1;
    const auto* test = error->as<TestError>();
    return test ? test->number() : -2;
}

/// An operation that starts and then waits for the test to finish it.
class ManualOperation : public Operation {
public:
    ManualOperation() { ++liveOperations(); }
    ~ManualOperation() override { --liveOperations(); }

    void complete(std::optional<Error> error = std::nullopt) { finish(std::move(error)); }
    template <class F>
    auto guard(F callback) {
        return guardedCallback(std::move(callback));
    }
    void write(std::optional<Error> error) { setError(std::move(error)); }
    int executions() const { return executions_.load(); }
    bool waitUntilExecuting() { return started_.waitUntil([this] { return executions_.load() > 0; }); }

    std::function<void(ManualOperation&)> onExecute;

protected:
    void execute() override {
        ++executions_;
        if (onExecute) onExecute(*this);
        started_.notify();
    }

private:
    std::atomic<int> executions_{0};
    Signal started_;
};

/// Finishes at once with the error it was given.
class ImmediateOperation : public Operation {
public:
    explicit ImmediateOperation(std::optional<Error> error = std::nullopt) : error_(std::move(error)) { ++liveOperations(); }
    ~ImmediateOperation() override { --liveOperations(); }
    std::atomic<int> executions{0};

protected:
    void execute() override {
        ++executions;
        finish(error_);
    }

private:
    std::optional<Error> error_;
};

/// An operation with an output that finishes with a preset output slot and error.
template <class T>
class ProducerOperation : public Operation, public LockedOutput<T> {
public:
    ProducerOperation(PendingResult<T> finalOutput, std::optional<Error> error)
        : finalOutput_(std::move(finalOutput)), error_(std::move(error)) {
        ++liveOperations();
    }
    ~ProducerOperation() override { --liveOperations(); }

protected:
    void execute() override {
        this->setOutput(finalOutput_);
        finish(error_);
    }

private:
    PendingResult<T> finalOutput_;
    std::optional<Error> error_;
};

/// An operation with an input that records it and finishes with a success of it.
template <class T>
class ConsumerOperation : public Operation, public LockedInput<T>, public LockedOutput<T> {
public:
    ConsumerOperation() { ++liveOperations(); }
    ~ConsumerOperation() override { --liveOperations(); }
    std::atomic<int> executions{0};
    using LockedOutput<T>::output;

protected:
    void execute() override {
        ++executions;
        auto value = this->input();
        if (value.isReady()) {
            finishWithResult(Result<T>::success(*value.value()));
        } else {
            finishWithResult(Result<T>::failure(RequirementNotSatisfiedError{}));
        }
    }
};

/// Records the error of each observer call.
struct FinishRecorder {
    Signal signal;
    std::vector<std::optional<Error>> errors;  // written under the signal's lock

    Operation::Observer observer() {
        return [this](const std::shared_ptr<Operation>&, const std::optional<Error>& error) {
            signal.notify([&] { errors.push_back(error); });
        };
    }
    /// Only after waitForCount, or once the observed operation has finished.
    std::size_t count() const { return errors.size(); }
    bool waitForCount(std::size_t n) { return signal.waitUntil([&] { return errors.size() >= n; }); }
};

}  // namespace optest
