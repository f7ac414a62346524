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
// the library again, so one thread can be inside several at once. Made by the outermost callback
// and freed when it ends: a plain pointer, so a thread never registers a destructor for it, which
// ends the process when memory is short.
thread_local std::vector<const VelkoraCDelegate*>* runningHere = nullptr;

std::uint64_t runningHereFor(const VelkoraCDelegate* delegate) noexcept {
    if (runningHere == nullptr) return 0;
    return static_cast<std::uint64_t>(std::count(runningHere->begin(), runningHere->end(), delegate));
}

// Holds a handle the library made for one callback; the caller's retains keep it beyond.
template <class Handle>
struct CallbackHandle {
    const Handle* handle = nullptr;
    CallbackHandle() = default;
    explicit CallbackHandle(const Handle* h) : handle(h) {}
    CallbackHandle(const CallbackHandle&) = delete;
    CallbackHandle& operator=(const CallbackHandle&) = delete;
    ~CallbackHandle() { releaseHandle(handle); }
};

#if VELKORA_CHECK_LOCK_ORDER
std::atomic<void (*)()> revokeHook{nullptr};
#endif

}  // namespace

/// Admission of one callback: refused once revoked; counted while it runs.
class VelkoraCDelegate::Running {
public:
    explicit Running(VelkoraCDelegate& owner) : owner_(owner) {
        // May throw (no memory): then nothing was counted.
        std::unique_ptr<std::vector<const VelkoraCDelegate*>> made;
        if (runningHere == nullptr) made = std::make_unique<std::vector<const VelkoraCDelegate*>>();
        auto& here = made ? *made : *runningHere;
        here.push_back(&owner_);
        auto state = owner_.state_.load(std::memory_order_acquire);
        do {
            if ((state & kRevoked) != 0) {
                here.pop_back();
                return;
            }
        } while (!owner_.state_.compare_exchange_weak(state, state + kOneRunning, std::memory_order_acq_rel,
                                                      std::memory_order_acquire));
        if (made) runningHere = made.release();
        admitted_ = true;
    }
    ~Running() {
        if (!admitted_) return;
        runningHere->pop_back();
        if (runningHere->empty()) {
            delete runningHere;
            runningHere = nullptr;
        }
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
    try {
        // Handles are made before admission, so a failed allocation drops the report cleanly.
        CallbackHandle<velkora_track_response> response(with ? new velkora_track_response(std::move(with)) : nullptr);
        CallbackHandle<velkora_error> error(and_ ? new velkora_error(std::move(*and_)) : nullptr);
        Running running(*this);
        if (running) callbacks_.track_result(callbacks_.context, response.handle, error.handle);
    } catch (...) {
        // Out of memory, or a callback that threw: the report is lost, the library goes on.
    }
}

void VelkoraCDelegate::getIncentiveResult(std::shared_ptr<const VelkoraIncentiveResponse> with,
                                          std::optional<NSError> and_) {
    if (callbacks_.get_incentive_result == nullptr) return;
    try {
        CallbackHandle<velkora_incentive_response> response(
            with ? new velkora_incentive_response(std::move(with)) : nullptr);
        CallbackHandle<velkora_error> error(and_ ? new velkora_error(std::move(*and_)) : nullptr);
        Running running(*this);
        if (running) callbacks_.get_incentive_result(callbacks_.context, response.handle, error.handle);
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
