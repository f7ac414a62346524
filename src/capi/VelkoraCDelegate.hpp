#pragma once

#include <velkora/VelkoraDelegate.hpp>
#include <velkora/velkora.h>

#include <atomic>
#include <cstdint>
#include <memory>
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

    /// In a child made by fork(), whose one thread is the one that forked: counts only that
    /// thread's callbacks as running, since the others do not exist there.
    void forgetOtherThreadsAfterFork() noexcept;

    /// Test builds only (those that check the lock order) call `hook` in revoke(), once the
    /// delegate is marked revoked and before it waits, so a test can hold that moment open.
    static void setRevokeHookForTests(void (*hook)()) noexcept;

private:
    class Running;

    // Callbacks in progress on every thread (low half), those of them whose thread waits in
    // revoke (high half, but for its top bit), and whether it is revoked (top bit), in one
    // word changed without a lock: a callback that returns in a forked child never waits for
    // a lock held by a thread the child does not have, and making a delegate allocates nothing.
    static constexpr std::uint64_t kOneRunning = 1;
    static constexpr std::uint64_t kOneRevoking = std::uint64_t{1} << 32;
    static constexpr std::uint64_t kRevoked = std::uint64_t{1} << 63;
    static_assert(std::atomic<std::uint64_t>::is_always_lock_free);

    const velkora_delegate callbacks_;
    std::atomic<std::uint64_t> state_{0};
};

}  // namespace velkora::capi
