#pragma once

#include "platform/operations/Pending.hpp"
#include "platform/operations/Result.hpp"

#include <mutex>
#include <utility>

namespace velkora::platform {

/// An operation that takes an input. Result injection writes it from another thread while the
/// upstream operation finishes, so implementations must make each read and write atomic.
template <class T>
class InputOperation {
public:
    using Input = T;
    virtual ~InputOperation() = default;
    virtual Pending<T> input() const = 0;
    virtual void setInput(Pending<T> value) = 0;
};

/// An operation that offers an output: pending, or a ready success or failure. Output binding
/// and result injection read it from other threads while the operation finishes.
template <class T>
class OutputOperation {
public:
    using Output = T;
    virtual ~OutputOperation() = default;
    virtual PendingResult<T> output() const = 0;
    virtual void setOutput(PendingResult<T> value) = 0;
};

/// A value guarded by its own lock: each single read and each single write is atomic.
template <class T>
class LockedSlot {
public:
    LockedSlot() = default;
    explicit LockedSlot(T value) : value_(std::move(value)) {}

    T get() const {
        std::lock_guard lock(mutex_);
        return value_;
    }
    void set(T value) {
        std::lock_guard lock(mutex_);
        value_ = std::move(value);
    }

private:
    mutable std::mutex mutex_;
    T value_{};
};

/// Ready-made input slot: mix into an operation class.
template <class T>
class LockedInput : public InputOperation<T> {
public:
    Pending<T> input() const override { return input_.get(); }
    void setInput(Pending<T> value) override { input_.set(std::move(value)); }

private:
    LockedSlot<Pending<T>> input_;
};

/// Ready-made output slot: mix into an operation class.
template <class T>
class LockedOutput : public OutputOperation<T> {
public:
    PendingResult<T> output() const override { return output_.get(); }
    void setOutput(PendingResult<T> value) override { output_.set(std::move(value)); }

private:
    LockedSlot<PendingResult<T>> output_;
};

}  // namespace velkora::platform
