#include "platform/dispatch/ForkSafety.hpp"

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <vector>

namespace velkora::platform {

namespace {

std::atomic<pid_t> libraryProcess{0};

struct ForkLock {
    int rank;
    std::function<void()> lock;
    std::function<void()> unlock;
    std::function<void()> inChild;
};

struct ForkLocks {
    std::mutex mutex;  // held from before fork() to after it: no lock is added meanwhile
    std::vector<ForkLock> locks;
};

ForkLocks& forkLocks() {
    static auto* locks = new ForkLocks();  // never destroyed: a fork may come during exit
    return *locks;
}

void beforeFork() {
    auto& registry = forkLocks();
    registry.mutex.lock();
    for (auto& entry : registry.locks) entry.lock();
}

void afterFork(bool child) {
    auto& registry = forkLocks();
    if (child) {
        for (auto& entry : registry.locks) {
            if (entry.inChild) entry.inChild();
        }
    }
    for (auto entry = registry.locks.rbegin(); entry != registry.locks.rend(); ++entry) entry->unlock();
    registry.mutex.unlock();
}

}  // namespace

void markLibraryProcess() noexcept {
    pid_t none = 0;
    libraryProcess.compare_exchange_strong(none, ::getpid());
}

bool inForkedChild() noexcept {
    const pid_t owner = libraryProcess.load(std::memory_order_relaxed);
    return owner != 0 && owner != ::getpid();
}

void addForkLock(int rank, std::function<void()> lock, std::function<void()> unlock,
                 std::function<void()> inChild) {
    static const bool registered = [] {
        ::pthread_atfork([] { beforeFork(); }, [] { afterFork(false); }, [] { afterFork(true); });
        return true;
    }();
    (void)registered;
    auto& registry = forkLocks();
    std::lock_guard guard(registry.mutex);
    ForkLock entry{rank, std::move(lock), std::move(unlock), std::move(inChild)};
    const auto at = std::upper_bound(registry.locks.begin(), registry.locks.end(), rank,
                                     [](int r, const ForkLock& other) { return r < other.rank; });
    registry.locks.insert(at, std::move(entry));
}

}  // namespace velkora::platform
