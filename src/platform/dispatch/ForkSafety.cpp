/*
 * Provides ranked mutexes that are held across fork(), plus a record of which process the library
 * belongs to. Each registered lock goes into a list sorted by rank. The atfork handlers take the
 * registry mutex and then every lock in that order before the fork; after the fork they run the
 * child hooks in the child, then release the locks in reverse order. When lock-order checking is
 * compiled in, each thread records the ranked mutexes it holds and aborts on a rank inversion.
 */
#include "platform/dispatch/ForkSafety.hpp"

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <vector>

#ifndef VELKORA_CHECK_LOCK_ORDER
#define VELKORA_CHECK_LOCK_ORDER 0
#endif

namespace velkora::platform {

namespace {

#if VELKORA_CHECK_LOCK_ORDER
// Ranks only rise within a thread but for a try_lock's, so it holds about one of each rank.
// Plain arrays: nothing to construct or destroy, usable in a forked child and at exit.
constexpr int kMostHeld = static_cast<int>(ForkLockRank::count);
// Mutexes this thread holds, in the order taken; heldCount says how many slots are in use.
thread_local const ForkLockedMutex* heldHere[kMostHeld];
thread_local int heldCount = 0;

[[noreturn]] void stopOnBrokenOrder(const char* what, const ForkLockedMutex& mutex, const ForkLockedMutex* other) {
    char text[512];
    int length = 0;
    if (other != nullptr) {
        length = std::snprintf(text, sizeof text,
                               "[Velkora] lock order broken: %s \"%s\" (rank %d) while holding \"%s\" (rank %d)\n",
                               what, mutex.name(), static_cast<int>(mutex.rank()), other->name(),
                               static_cast<int>(other->rank()));
    } else {
        length = std::snprintf(text, sizeof text, "[Velkora] lock order broken: %s \"%s\" (rank %d)\n", what,
                               mutex.name(), static_cast<int>(mutex.rank()));
    }
    // snprintf returns the length it wanted, so a message of 600 bytes is written cut to 511. Only
    // write() and abort() are used, so this works in a forked child and at exit.
    if (length > 0) (void)!::write(STDERR_FILENO, text, std::min<std::size_t>(length, sizeof text - 1));
    std::abort();
}

// Checked before waiting, so an inversion stops here rather than in a deadlock.
void noteWaiting(const ForkLockedMutex& mutex) {
    for (int i = 0; i < heldCount; ++i) {
        // An equal rank also stops: two mutexes of the same rank may be held together only when
        // the second was taken by try_lock.
        if (heldHere[i]->rank() >= mutex.rank()) stopOnBrokenOrder("taking", mutex, heldHere[i]);
    }
}

void noteTaken(const ForkLockedMutex& mutex) {
    // There are as many slots as ranks, which is enough when ranks rise strictly.
    if (heldCount == kMostHeld) stopOnBrokenOrder("too many held when taking", mutex, nullptr);
    heldHere[heldCount++] = &mutex;
}

void noteReleased(const ForkLockedMutex& mutex) {
    for (int i = heldCount - 1; i >= 0; --i) {
        if (heldHere[i] == &mutex) {
            // Later entries move down, so mutexes may be released in any order and the list stays
            // in taking order.
            std::copy(heldHere + i + 1, heldHere + heldCount, heldHere + i);
            --heldCount;
            return;
        }
    }
    stopOnBrokenOrder("releasing, not held by this thread,", mutex, nullptr);
}
#else
void noteWaiting(const ForkLockedMutex&) {}
void noteTaken(const ForkLockedMutex&) {}
void noteReleased(const ForkLockedMutex&) {}
#endif

// The process id recorded by markLibraryProcess; zero until then.
std::atomic<pid_t> libraryProcess{0};

struct ForkLock {
    ForkLockRank rank;
    std::function<void()> lock;
    std::function<void()> unlock;
    std::function<void()> inChild;
};

struct ForkLocks {
    // Held from before fork() to after it: no lock is added meanwhile.
    ForkLockedMutex mutex{ForkLockRank::registry, "the fork lock registry"};
    std::vector<ForkLock> locks;
};

ForkLocks& forkLocks() {
    static auto* locks = new ForkLocks();  // never destroyed: a fork may come during exit
    return *locks;
}

void beforeFork() {
    auto& registry = forkLocks();
    registry.mutex.lock();
    // The list is sorted by rank, so the locks are taken in ascending rank order, matching what
    // noteWaiting demands.
    for (auto& entry : registry.locks) entry.lock();
}

void afterFork(bool child) {
    auto& registry = forkLocks();
    if (child) {
        for (auto& entry : registry.locks) {
            // Child hooks run while every lock is still held, before anything is released.
            if (entry.inChild) entry.inChild();
        }
    }
    // Released in the reverse of the taking order; the registry mutex goes last.
    for (auto entry = registry.locks.rbegin(); entry != registry.locks.rend(); ++entry) entry->unlock();
    registry.mutex.unlock();
}

}  // namespace

void ForkLockedMutex::lock() {
    noteWaiting(*this);
    mutex_.lock();
    noteTaken(*this);
}

bool ForkLockedMutex::try_lock() {
    // Cannot wait, so cannot deadlock, whatever this thread holds.
    if (!mutex_.try_lock()) return false;
    noteTaken(*this);
    return true;
}

void ForkLockedMutex::unlock() {
    mutex_.unlock();
    noteReleased(*this);
}

bool lockOrderChecked() noexcept { return VELKORA_CHECK_LOCK_ORDER != 0; }

void markLibraryProcess() noexcept {
    pid_t none = 0;
    // Only the first call stores a pid; a later call in a child keeps the parent's, which is how
    // inForkedChild recognizes the child.
    libraryProcess.compare_exchange_strong(none, ::getpid());
}

bool inForkedChild() noexcept {
    const pid_t owner = libraryProcess.load(std::memory_order_relaxed);
    // Before any mark, this always returns false.
    return owner != 0 && owner != ::getpid();
}

void addForkLock(ForkLockRank rank, std::function<void()> lock, std::function<void()> unlock,
                 std::function<void()> inChild) {
    // The handlers are registered once, at the first call, through thread-safe static
    // initialization.
    static const bool registered = [] {
        ::pthread_atfork([] { beforeFork(); }, [] { afterFork(false); }, [] { afterFork(true); });
        return true;
    }();
    (void)registered;
    auto& registry = forkLocks();
    std::lock_guard guard(registry.mutex);
    ForkLock entry{rank, std::move(lock), std::move(unlock), std::move(inChild)};
    // upper_bound places a lock after existing locks of the same rank, so equal ranks are taken in
    // the order they were registered.
    const auto at = std::upper_bound(registry.locks.begin(), registry.locks.end(), rank,
                                     [](ForkLockRank r, const ForkLock& other) { return r < other.rank; });
    registry.locks.insert(at, std::move(entry));
}

void addForkLock(ForkLockedMutex& mutex) {
    // The lambdas capture the mutex by reference, so it must outlive its use by the registry.
    addForkLock(mutex.rank(), [&mutex] { mutex.lock(); }, [&mutex] { mutex.unlock(); });
}

}  // namespace velkora::platform
