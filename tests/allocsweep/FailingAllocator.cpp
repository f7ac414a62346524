#include "allocsweep/FailingAllocator.hpp"

#include <dlfcn.h>
#include <execinfo.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <string>
#include <cerrno>
#include <cstdlib>

extern "C" {
void* __libc_malloc(std::size_t size);
void* __libc_calloc(std::size_t count, std::size_t size);
void* __libc_realloc(void* pointer, std::size_t size);
void* __libc_memalign(std::size_t alignment, std::size_t size);
void __libc_free(void* pointer);
}

namespace {

// Initial-exec TLS of the program itself: reading it never allocates.
thread_local bool tArmed = false;
thread_local long tCount = 0;
thread_local long tFailAt = 0;

thread_local bool tAppThread = false;
constexpr int kFrames = 48;
void* gFrames[kFrames];
int gFrameCount = 0;
std::atomic<bool> gLibraryArmed{false};
std::atomic<long> gLibraryCount{0};
std::atomic<long> gLibraryFailAt{0};
std::atomic<bool> gLibraryFailed{false};
std::atomic<long> gLive{0};  // blocks allocated and not freed

bool failThisOne() noexcept {
    if (tArmed) {
        if (++tCount != tFailAt) return false;
    } else if (gLibraryArmed.load(std::memory_order_relaxed) && !tAppThread) {
        if (gLibraryCount.fetch_add(1) + 1 != gLibraryFailAt.load(std::memory_order_relaxed)) return false;
        // Where it failed, for the report of a point that goes wrong (the unwinder was loaded
        // before arming, so taking the frames allocates nothing).
        gFrameCount = backtrace(gFrames, kFrames);
        gLibraryFailed = true;
    } else {
        return false;
    }
    errno = ENOMEM;
    return true;
}

}  // namespace

namespace {

// Blocks made while tracking, with where they were made, until freed: what a point left
// behind. A fixed table, so tracking allocates nothing.
constexpr std::size_t kTracked = 1 << 15;
constexpr int kTrackedFrames = 12;
struct Tracked {
    void* block;
    void* frames[kTrackedFrames];
    int depth;
};
Tracked gTrackedTable[kTracked];
std::atomic<bool> gTracking{false};
std::atomic_flag gTrackedLock = ATOMIC_FLAG_INIT;
thread_local bool tInTracker = false;

std::size_t slotOf(void* block) noexcept { return (reinterpret_cast<std::uintptr_t>(block) >> 4) % kTracked; }

void track(void* block) noexcept {
    if (block == nullptr || !gTracking.load(std::memory_order_relaxed) || tInTracker) return;
    tInTracker = true;
    void* frames[kTrackedFrames];
    const int depth = backtrace(frames, kTrackedFrames);
    while (gTrackedLock.test_and_set(std::memory_order_acquire)) {
    }
    for (std::size_t i = 0, slot = slotOf(block); i < kTracked; ++i, slot = (slot + 1) % kTracked) {
        if (gTrackedTable[slot].block == nullptr) {
            gTrackedTable[slot].block = block;
            std::copy(frames, frames + depth, gTrackedTable[slot].frames);
            gTrackedTable[slot].depth = depth;
            break;
        }
    }
    gTrackedLock.clear(std::memory_order_release);
    tInTracker = false;
}

void untrack(void* block) noexcept {
    if (block == nullptr) return;
    while (gTrackedLock.test_and_set(std::memory_order_acquire)) {
    }
    for (std::size_t i = 0, slot = slotOf(block); i < kTracked; ++i, slot = (slot + 1) % kTracked) {
        if (gTrackedTable[slot].block == block) {
            gTrackedTable[slot].block = reinterpret_cast<void*>(1);  // a tombstone
            break;
        }
        if (gTrackedTable[slot].block == nullptr) break;
    }
    gTrackedLock.clear(std::memory_order_release);
}

}  // namespace

namespace sweep {

void armAllocations(long failAt) noexcept {
    tCount = 0;
    tFailAt = failAt;
    tArmed = true;
}

long disarmAllocations() noexcept {
    tArmed = false;
    return tCount;
}

[[noreturn]] void writeFramesAndAbort() {
    void* frames[64];
    const int count = backtrace(frames, 64);
    static const char kSaid[] = "terminate called; frames:\n";
    (void)!write(STDERR_FILENO, kSaid, sizeof kSaid - 1);
    backtrace_symbols_fd(frames, count, STDERR_FILENO);
    std::abort();
}

void reportTerminations() noexcept {
    void* warm[1];
    (void)backtrace(warm, 1);
    std::set_terminate(writeFramesAndAbort);
}

void markAppThread() noexcept { tAppThread = true; }

AppCode::AppCode() noexcept : was_(tAppThread) { tAppThread = true; }
AppCode::~AppCode() { tAppThread = was_; }

void armLibraryAllocations(long failAt) noexcept {
    gLibraryCount = 0;
    gLibraryFailed = false;
    gLibraryFailAt = failAt;
    gLibraryArmed = true;
}

long disarmLibraryAllocations() noexcept {
    gLibraryArmed = false;
    return gLibraryCount.load();
}

long liveBlocks() noexcept { return gLive.load(); }

void trackBlocks(bool on) noexcept {
    if (on) {
        while (gTrackedLock.test_and_set(std::memory_order_acquire)) {
        }
        for (auto& entry : gTrackedTable) entry.block = nullptr;
        gTrackedLock.clear(std::memory_order_release);
    }
    gTracking = on;
}

void writeTrackedBlocks(int fd) noexcept {
    for (const auto& entry : gTrackedTable) {
        if (entry.block == nullptr || entry.block == reinterpret_cast<void*>(1)) continue;
        static const char kBlock[] = "-- a block still held, made at:\n";
        (void)!write(fd, kBlock, sizeof kBlock - 1);
        backtrace_symbols_fd(entry.frames, entry.depth, fd);
    }
}

std::string failedAllocationCaller() {
    if (!gLibraryFailed.load()) return {};
    for (int i = 0; i < gFrameCount; ++i) {
        Dl_info info{};
        if (dladdr(gFrames[i], &info) == 0 || info.dli_fname == nullptr) continue;
        const std::string object = info.dli_fname;
        // The allocation functions: this program's own, the C++ runtime's operator new, libc's.
        if (i < 2 || object.find("libstdc++") != std::string::npos || object.find("libc.so") != std::string::npos) {
            continue;
        }
        return object.substr(object.rfind('/') + 1);
    }
    return {};
}

void writeFailedAllocationFrames(int fd) noexcept {
    if (gLibraryFailed.load()) backtrace_symbols_fd(gFrames, gFrameCount, fd);
}

}  // namespace sweep

void* counted(void* block) noexcept {
    if (block != nullptr) gLive.fetch_add(1, std::memory_order_relaxed);
    track(block);
    return block;
}

extern "C" {

void* malloc(std::size_t size) { return failThisOne() ? nullptr : counted(__libc_malloc(size)); }

void* calloc(std::size_t count, std::size_t size) {
    return failThisOne() ? nullptr : counted(__libc_calloc(count, size));
}

void* realloc(void* pointer, std::size_t size) {
    if (pointer != nullptr && size == 0) {  // a free
        gLive.fetch_sub(1, std::memory_order_relaxed);
        untrack(pointer);
        return __libc_realloc(pointer, size);
    }
    if (failThisOne()) return nullptr;
    void* moved = __libc_realloc(pointer, size);
    if (pointer == nullptr) return counted(moved);
    if (moved != nullptr && moved != pointer) {
        untrack(pointer);
        track(moved);
    }
    return moved;
}

void free(void* pointer) {
    if (pointer != nullptr) gLive.fetch_sub(1, std::memory_order_relaxed);
    untrack(pointer);
    __libc_free(pointer);
}

void* aligned_alloc(std::size_t alignment, std::size_t size) {
    return failThisOne() ? nullptr : counted(__libc_memalign(alignment, size));
}

void* memalign(std::size_t alignment, std::size_t size) {
    return failThisOne() ? nullptr : counted(__libc_memalign(alignment, size));
}

int posix_memalign(void** result, std::size_t alignment, std::size_t size) {
    if (alignment % sizeof(void*) != 0 || (alignment & (alignment - 1)) != 0) return EINVAL;
    if (failThisOne()) return ENOMEM;
    void* p = counted(__libc_memalign(alignment, size));
    if (p == nullptr) return ENOMEM;
    *result = p;
    return 0;
}

}  // extern "C"
