#include "capi/VelkoraCDelegate.hpp"

#include "capi/VelkoraCHandles.hpp"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <vector>

#ifndef VELKORA_CHECK_LOCK_ORDER
#define VELKORA_CHECK_LOCK_ORDER 0
#endif

namespace velkora::capi {

namespace {

// The delegates whose callbacks are running on this thread, innermost last: a callback may call
// the library again, so one thread can be inside several at once. Plain values of fixed size:
// admitting a callback allocates nothing, and a thread never registers a destructor for them
// (which ends the process when memory is short).
constexpr int kMostNested = 32;
thread_local const VelkoraCDelegate* runningHere[kMostNested];
thread_local int runningCount = 0;

std::uint64_t runningHereFor(const VelkoraCDelegate* delegate) noexcept {
    return static_cast<std::uint64_t>(std::count(runningHere, runningHere + runningCount, delegate));
}

// What a callback receives when there was no memory for its own reply or error: the framework's
// unknown error, made while the library loads. Never freed: its count never comes down to zero.
const velkora_error* const outOfMemoryError = [] {
    auto* error = new velkora_error(NSError(VelkoraOperationErrorDomain, VelkoraOperationErrorUnknown));
    error->references.store(1L << 40, std::memory_order_relaxed);
    return error;
}();

// The handles of one callback. Made before admission; without memory for them, the callback
// still comes, with no reply and the unknown error: a report is never dropped for want of memory.
template <class Handle, class Value>
struct CallbackHandles {
    const Handle* response = nullptr;
    const velkora_error* error = nullptr;

    CallbackHandles(Value with, std::optional<NSError> and_) noexcept {
        try {
            if (with) response = new Handle(std::move(with));
            if (and_) error = new velkora_error(std::move(*and_));
        } catch (...) {
            releaseHandle(response);
            releaseHandle(error);
            response = nullptr;
            error = retainHandle(outOfMemoryError);
        }
    }
    ~CallbackHandles() {
        releaseHandle(response);
        releaseHandle(error);
    }
    CallbackHandles(const CallbackHandles&) = delete;
    CallbackHandles& operator=(const CallbackHandles&) = delete;
};

#if VELKORA_CHECK_LOCK_ORDER
std::atomic<void (*)()> revokeHook{nullptr};
#endif

}  // namespace

/// Admission of one callback: refused once revoked; counted while it runs.
class VelkoraCDelegate::Running {
public:
    explicit Running(VelkoraCDelegate& owner) noexcept : owner_(owner) {
        if (runningCount == kMostNested) return;  // callbacks nested this deep: refused
        auto state = owner_.state_.load(std::memory_order_acquire);
        do {
            if ((state & kRevoked) != 0) return;
        } while (!owner_.state_.compare_exchange_weak(state, state + kOneRunning, std::memory_order_acq_rel,
                                                      std::memory_order_acquire));
        runningHere[runningCount++] = &owner_;
        admitted_ = true;
    }
    ~Running() {
        if (!admitted_) return;
        --runningCount;
        // Released: a revoke that sees the count drop may let the context go at once.
        const auto before = owner_.state_.fetch_sub(kOneRunning, std::memory_order_acq_rel);
        if ((before & kRevoked) != 0) owner_.state_.notify_all();
    }
    Running(const Running&) = delete;
    Running& operator=(const Running&) = delete;

    explicit operator bool() const noexcept { return admitted_; }

private:
    VelkoraCDelegate& owner_;
    bool admitted_ = false;
};

void VelkoraCDelegate::trackResult(std::shared_ptr<const VelkoraTrackResponse> with, std::optional<NSError> and_) {
    if (callbacks_.track_result == nullptr) return;
    CallbackHandles<velkora_track_response, decltype(with)> handles(std::move(with), std::move(and_));
    Running running(*this);
    try {
        if (running) callbacks_.track_result(callbacks_.context, handles.response, handles.error);
    } catch (...) {
        // A callback that threw: the library goes on.
    }
}

void VelkoraCDelegate::getIncentiveResult(std::shared_ptr<const VelkoraIncentiveResponse> with,
                                          std::optional<NSError> and_) {
    if (callbacks_.get_incentive_result == nullptr) return;
    CallbackHandles<velkora_incentive_response, decltype(with)> handles(std::move(with), std::move(and_));
    Running running(*this);
    try {
        if (running) callbacks_.get_incentive_result(callbacks_.context, handles.response, handles.error);
    } catch (...) {
    }
}

void VelkoraCDelegate::revoke() noexcept {
    // This thread's own callbacks are not waited for, nor those of other threads that are
    // revoking too: two callbacks replacing the delegate at once must not wait for each other.
    const auto mine = runningHereFor(this);
    auto state = state_.load(std::memory_order_relaxed);
    while (!state_.compare_exchange_weak(state, (state | kRevoked) + mine * kOneRevoking, std::memory_order_acq_rel,
                                         std::memory_order_relaxed)) {
    }
    if (mine != 0) state_.notify_all();  // another revoke may wait for these callbacks
#if VELKORA_CHECK_LOCK_ORDER
    if (auto* hook = revokeHook.load(std::memory_order_acquire)) hook();
#endif
    for (;;) {
        state = state_.load(std::memory_order_acquire);
        const auto running = state & (kOneRevoking - 1);
        const auto revoking = (state & ~kRevoked) / kOneRevoking;
        if (running == revoking) break;
        state_.wait(state, std::memory_order_acquire);
    }
    state_.fetch_sub(mine * kOneRevoking, std::memory_order_relaxed);
}

void VelkoraCDelegate::forgetOtherThreadsAfterFork() noexcept {
    const auto mine = runningHereFor(this);
    state_.store((state_.load(std::memory_order_relaxed) & kRevoked) | mine * kOneRunning, std::memory_order_relaxed);
}

void VelkoraCDelegate::setRevokeHookForTests([[maybe_unused]] void (*hook)()) noexcept {
#if VELKORA_CHECK_LOCK_ORDER
    revokeHook.store(hook, std::memory_order_release);
#endif
}

}  // namespace velkora::capi
