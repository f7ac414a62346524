#include "capi/VelkoraCDelegate.hpp"

#include "capi/VelkoraCHandles.hpp"

#include <algorithm>
#include <vector>

namespace velkora::capi {

namespace {

// The delegates whose callbacks are running on this thread, innermost last. A callback may
// call the library again, so one thread can be inside several at once.
thread_local std::vector<const VelkoraCDelegate*> runningHere;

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

}  // namespace

/// Admission of one callback: refused once revoked; counted while it runs.
class VelkoraCDelegate::Running {
public:
    explicit Running(VelkoraCDelegate& owner) : owner_(owner) {
        std::lock_guard lock(owner_.mutex_);
        if (owner_.revoked_) return;
        runningHere.push_back(&owner_);  // may throw: then nothing was counted
        ++owner_.running_;
        admitted_ = true;
    }
    ~Running() {
        if (!admitted_) return;
        std::lock_guard lock(owner_.mutex_);
        runningHere.pop_back();
        --owner_.running_;
        owner_.idle_.notify_all();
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
    std::unique_lock lock(mutex_);
    revoked_ = true;
    // This thread's own callbacks are not waited for, nor those of other threads that are
    // revoking too: two callbacks replacing the delegate at once must not wait for each other.
    const auto mine = static_cast<long>(std::count(runningHere.begin(), runningHere.end(), this));
    revoking_ += mine;
    idle_.notify_all();
    idle_.wait(lock, [&] { return running_ == revoking_; });
    revoking_ -= mine;
}

void VelkoraCDelegate::lockForFork() noexcept { mutex_.lock(); }

void VelkoraCDelegate::unlockAfterFork(bool inChild) noexcept {
    if (inChild) {
        running_ = static_cast<long>(std::count(runningHere.begin(), runningHere.end(), this));
        revoking_ = 0;
    }
    mutex_.unlock();
}

}  // namespace velkora::capi
