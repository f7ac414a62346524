#pragma once

#include <velkora/VelkoraDelegate.hpp>
#include <velkora/velkora.h>

#include "platform/dispatch/ForkSafety.hpp"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>

namespace velkora::capi {

/// A C delegate (two callbacks and a context) seen as a VelkoraDelegate. A NULL callback is
/// one not implemented: its reports are dropped. Handles given to a callback are released
/// after it returns, unless the callback retained them.
class VelkoraCDelegate final : public VelkoraDelegate {
public:
    explicit VelkoraCDelegate(const velkora_delegate& callbacks) noexcept : callbacks_(callbacks) {}

    void trackResult(std::shared_ptr<const VelkoraTrackResponse> with, std::optional<NSError> and_) override;
    void getIncentiveResult(std::shared_ptr<const VelkoraIncentiveResponse> with,
                            std::optional<NSError> and_) override;

    /// Stops all further calls of the C callbacks and waits until those running on other
    /// threads have returned, so the caller may free the context afterwards. Callbacks
    /// running on this thread (revoke called from inside one) are not waited for, nor those
    /// whose thread is itself waiting in revoke.
    void revoke() noexcept;

    /// Held across fork(): the child then finds the delegate's state consistent, and counts
    /// only the callbacks of the thread that forked (the others do not exist there).
    void lockForFork() noexcept;
    void unlockAfterFork(bool inChild) noexcept;

private:
    class Running;

    const velkora_delegate callbacks_;
    platform::ForkLockedMutex mutex_{platform::ForkLockRank::cDelegate, "a C delegate"};
    std::condition_variable_any idle_;
    long running_ = 0;   // callbacks in progress, on every thread
    long revoking_ = 0;  // of those, the ones whose thread waits in revoke
    bool revoked_ = false;
};

}  // namespace velkora::capi
