#pragma once

#include <functional>
#include <mutex>

namespace velkora::platform {

/// Marks this process as the one the library's threads run in; the first call counts.
void markLibraryProcess() noexcept;

/// True in a process made by fork() from the marked one: none of the library's threads exist
/// here, so nothing queued would ever run. Touches no lock.
bool inForkedChild() noexcept;

/// The one order of the locks held across fork(). Just before a fork they are all taken in
/// this order, so any thread that waits for one while it holds one ranked the same or later can
/// deadlock against a fork. Each is listed with what its holder may still take.
enum class ForkLockRank : int {
    registry,               // the list of fork locks itself: holds nothing else but in a fork
    sharedManagerCreation,  // making the shared manager: the settings
    settingsWriters,        // a C setter's read, change and write: the settings
    delegateSlot,           // the C interface's delegate: the manager (set, configure)
    manager,                // a manager's state: the settings
    settings,               // the settings record: nothing
    count                   // not a rank: how many there are; stays last
};

/// A mutex held across fork(). In builds that check the lock order (the test builds), each
/// thread notes those it holds, and waiting for one that is not ranked after all of them stops
/// the process at once, naming both: an inverted order is a deadlock that waits only for a fork.
/// A try_lock never waits, so one that succeeds out of order is noted, not stopped (std::lock
/// and std::scoped_lock take their locks so when one of them is busy).
class ForkLockedMutex {
public:
    constexpr ForkLockedMutex(ForkLockRank rank, const char* name) noexcept : rank_(rank), name_(name) {}
    ForkLockedMutex(const ForkLockedMutex&) = delete;
    ForkLockedMutex& operator=(const ForkLockedMutex&) = delete;

    void lock();
    bool try_lock();
    void unlock();

    ForkLockRank rank() const noexcept { return rank_; }
    const char* name() const noexcept { return name_; }

private:
    std::mutex mutex_;
    const ForkLockRank rank_;
    const char* const name_;
};

/// Whether this build checks the order in which ForkLockedMutex locks are taken.
bool lockOrderChecked() noexcept;

/// Makes a lock safe to use in a forked child: `lock` is run just before every fork(), and
/// `unlock` just after it, in the parent and in the child alike, so the child never finds it
/// held by a thread that does not exist there. `lock` takes ForkLockedMutex locks of `rank`
/// (and may take later ranks of its own); they are taken in ascending rank and released in
/// reverse. `inChild` runs in the child while they are all held. Add them while the library
/// loads (from namespace-scope initializers), before any thread could fork or hold them.
void addForkLock(ForkLockRank rank, std::function<void()> lock, std::function<void()> unlock,
                 std::function<void()> inChild = {});

/// The same for one mutex on its own, at its rank.
void addForkLock(ForkLockedMutex& mutex);

}  // namespace velkora::platform
