/*
 * Replaces the C allocation functions so that one chosen allocation returns NULL with errno
 * ENOMEM, while the rest forward to glibc's own entry points. failThisOne decides each time, from
 * a per-thread counter armed by armAllocations or from a counter shared by every thread not marked
 * as the app's, armed by armLibraryAllocations. Around each allocation and free, the code counts
 * live blocks, optionally records backtraces of blocks not yet freed, and keeps blocks whose
 * caller lies in the program's or libstdc++'s executable segments, tagged with the current epoch.
 * All bookkeeping uses fixed tables and spin flags, so it never allocates.
 */
#include "allocsweep/FailingAllocator.hpp"

#include <dlfcn.h>
#include <link.h>
#include <execinfo.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>
#include <cerrno>
#include <cstdlib>

extern "C" {
// glibc's internal entry points, so the replacements below can reach the real allocator without
// calling themselves.
void* __libc_malloc(std::size_t size);
void* __libc_calloc(std::size_t count, std::size_t size);
void* __libc_realloc(void* pointer, std::size_t size);
void* __libc_memalign(std::size_t alignment, std::size_t size);
void __libc_free(void* pointer);
}

namespace {

// Initial-exec TLS of the program itself: reading it never allocates.
thread_local bool tArmed = false;
// tCount counts from 1 after arming; only the allocation that makes it equal tFailAt fails. With
// failAt 3, the third returns NULL and the fourth onward pass, so one arming fails at most one
// allocation.
thread_local long tCount = 0;
thread_local long tFailAt = 0;

// Set for the app's threads, and temporarily by AppCode, so that library arming skips them.
thread_local bool tAppThread = false;
constexpr int kFrames = 48;
void* gFrames[kFrames];
int gFrameCount = 0;
std::atomic<bool> gLibraryArmed{false};
std::atomic<long> gLibraryCount{0};
std::atomic<long> gLibraryFailAt{0};
std::atomic<bool> gLibraryFailed{false};
std::atomic<long> gLive{0};  // blocks allocated and not freed

// An armed thread takes only the per-thread path, so its allocations never advance the shared
// library count, even while library arming is on.
bool failThisOne() noexcept {
    if (tArmed) {
        if (++tCount != tFailAt) return false;
    } else if (gLibraryArmed.load(std::memory_order_relaxed) && !tAppThread) {
        // fetch_add returns the previous value, so adding 1 gives a shared 1-based position; just
        // one thread can see it equal gLibraryFailAt.
        if (gLibraryCount.fetch_add(1) + 1 != gLibraryFailAt.load(std::memory_order_relaxed)) return false;
        // Where it failed, for the report of a point that goes wrong (the unwinder was loaded
        // before arming, so taking the frames allocates nothing).
        gFrameCount = backtrace(gFrames, kFrames);
        gLibraryFailed = true;
    } else {
        return false;
    }
    // ENOMEM follows the convention for a failed malloc, so callers that inspect errno see a
    // memory failure.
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

// Dropping the low four bits spreads neighbouring heap blocks over different slots before the
// modulo.
std::size_t slotOf(void* block) noexcept { return (reinterpret_cast<std::uintptr_t>(block) >> 4) % kTracked; }

// tInTracker stops recursion if backtrace itself allocates. Tombstone slots are passed over rather
// than reused, and if no empty slot remains the block goes unrecorded; trackBlocks(true) clears
// both.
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

// Runs even when tracking is off, so blocks freed after tracking stopped still leave the table.
// The probe stops at the first empty slot, the end of any chain the block could sit in.
void untrack(void* block) noexcept {
    if (block == nullptr) return;
    while (gTrackedLock.test_and_set(std::memory_order_acquire)) {
    }
    for (std::size_t i = 0, slot = slotOf(block); i < kTracked; ++i, slot = (slot + 1) % kTracked) {
        if (gTrackedTable[slot].block == block) {
            // A tombstone instead of an empty slot keeps later entries of the same probe chain
            // reachable.
            gTrackedTable[slot].block = reinterpret_cast<void*>(1);  // a tombstone
            break;
        }
        if (gTrackedTable[slot].block == nullptr) break;
    }
    gTrackedLock.clear(std::memory_order_release);
}

}  // namespace

namespace {

// Own blocks: those whose allocation returns into this program's code or the C++ runtime's.
// An open-addressed table (deletion shifts entries back, so it never fills with tombstones),
// fixed in size so that keeping a block allocates nothing.
struct CodeRange {
    std::uintptr_t begin;
    std::uintptr_t end;
};
// Room for up to 16 executable segments across the program and libstdc++. addOwnCode stops adding
// once it is full.
constexpr int kRanges = 16;
CodeRange gOwnCode[kRanges];
int gOwnCodeCount = 0;
std::atomic<bool> gKeepingOwn{false};
std::atomic<long> gOwnEpoch{0};

constexpr std::size_t kOwn = 1 << 18;
struct Own {
    void* block;
    long epoch;
};
// gOwnTable holds 262144 slots, linear-probed from ownSlotOf.
Own gOwnTable[kOwn];
long gOwnCount = 0;
std::atomic_flag gOwnLock = ATOMIC_FLAG_INIT;

// A scoped spin lock over gOwnTable and gOwnCount, released on every return path.
struct OwnLock {
    OwnLock() noexcept {
        while (gOwnLock.test_and_set(std::memory_order_acquire)) {
        }
    }
    ~OwnLock() { gOwnLock.clear(std::memory_order_release); }
};

bool isOwnCode(void* address) noexcept {
    const auto at = reinterpret_cast<std::uintptr_t>(address);
    for (int i = 0; i < gOwnCodeCount; ++i) {
        if (at >= gOwnCode[i].begin && at < gOwnCode[i].end) return true;
    }
    return false;
}

std::size_t ownSlotOf(void* block) noexcept { return (reinterpret_cast<std::uintptr_t>(block) >> 4) % kOwn; }

// Stopping one short of full always leaves an empty slot, so the probe loops here and in dropOwn
// always end.
void keepOwn(void* block, long epoch) noexcept {
    const OwnLock lock;
    if (gOwnCount + 1 >= static_cast<long>(kOwn)) return;  // full: the counts would say so
    std::size_t slot = ownSlotOf(block);
    while (gOwnTable[slot].block != nullptr) slot = (slot + 1) % kOwn;
    gOwnTable[slot] = Own{block, epoch};
    ++gOwnCount;
}

// Drops the block if it is kept; returns whether it was, with its epoch.
bool dropOwn(void* block, long* epoch) noexcept {
    const OwnLock lock;
    std::size_t slot = ownSlotOf(block);
    while (gOwnTable[slot].block != block) {
        if (gOwnTable[slot].block == nullptr) return false;
        slot = (slot + 1) % kOwn;
    }
    *epoch = gOwnTable[slot].epoch;
    --gOwnCount;
    // Shift back the entries after it that would no longer be found past the hole.
    std::size_t hole = slot;
    for (std::size_t next = (hole + 1) % kOwn; gOwnTable[next].block != nullptr; next = (next + 1) % kOwn) {
        const std::size_t home = ownSlotOf(gOwnTable[next].block);
        // An entry stays findable if its home lies cyclically in (hole, next]. With hole 5 and
        // next 7, home 6 stays put, but home 4 moves into slot 5. With hole 262143 and next 1,
        // home 0 satisfies home <= next and stays.
        const bool reachable = hole <= next ? (home > hole && home <= next) : (home > hole || home <= next);
        if (!reachable) {
            gOwnTable[hole] = gOwnTable[next];
            hole = next;
        }
    }
    // The last hole left after shifting becomes the empty slot.
    gOwnTable[hole] = Own{nullptr, 0};
    return true;
}

// caller is the allocation function's return address, so only code inside the recorded segments
// makes a kept block.
void madeBy(void* block, void* caller) noexcept {
    if (block != nullptr && gKeepingOwn.load(std::memory_order_relaxed) && isOwnCode(caller)) {
        keepOwn(block, gOwnEpoch.load(std::memory_order_relaxed));
    }
}

void freed(void* block) noexcept {
    long epoch;
    if (block != nullptr && gKeepingOwn.load(std::memory_order_relaxed)) (void)dropOwn(block, &epoch);
}

// Called once for each loaded object; returning 0 continues the walk. The main program's entry has
// an empty name. Each executable PT_LOAD segment spans load bias plus p_vaddr for p_memsz bytes.
int addOwnCode(dl_phdr_info* info, std::size_t, void*) {
    const std::string name = info->dlpi_name != nullptr ? info->dlpi_name : "";
    // The program itself has no name here; the C++ runtime's operator new calls malloc for it.
    if (!name.empty() && name.find("libstdc++") == std::string::npos) return 0;
    for (int i = 0; i < info->dlpi_phnum && gOwnCodeCount < kRanges; ++i) {
        const auto& header = info->dlpi_phdr[i];
        if (header.p_type != PT_LOAD || (header.p_flags & PF_X) == 0) continue;
        const auto begin = info->dlpi_addr + header.p_vaddr;
        gOwnCode[gOwnCodeCount++] = CodeRange{begin, begin + header.p_memsz};
    }
    return 0;
}

}  // namespace

namespace sweep {

// The early return prevents a second call from appending the ranges again. The ranges are filled
// before gKeepingOwn is turned on.
void keepOwnBlocks() noexcept {
    if (gKeepingOwn.load()) return;
    dl_iterate_phdr(addOwnCode, nullptr);
    gKeepingOwn = true;
}

void setOwnBlockEpoch(long epoch) noexcept { gOwnEpoch = epoch; }

long ownBlocks() noexcept {
    const OwnLock lock;
    return gOwnCount;
}

// Scans all 262144 slots under the lock, counting live entries tagged with epoch.
long ownBlocksOf(long epoch) noexcept {
    const OwnLock lock;
    long count = 0;
    for (const auto& entry : gOwnTable) count += entry.block != nullptr && entry.epoch == epoch;
    return count;
}

void armAllocations(long failAt) noexcept {
    tCount = 0;
    tFailAt = failAt;
    tArmed = true;
}

long disarmAllocations() noexcept {
    tArmed = false;
    return tCount;
}

// Writes with write and backtrace_symbols_fd, which print straight to the descriptor instead of
// building strings. sizeof - 1 leaves out the terminating NUL.
[[noreturn]] void writeFramesAndAbort() {
    void* frames[64];
    const int count = backtrace(frames, 64);
    static const char kSaid[] = "terminate called; frames:\n";
    (void)!write(STDERR_FILENO, kSaid, sizeof kSaid - 1);
    backtrace_symbols_fd(frames, count, STDERR_FILENO);
    std::abort();
}

// The first backtrace call can load the unwinder, which allocates, so it is done here before any
// arming.
void reportTerminations() noexcept {
    void* warm[1];
    (void)backtrace(warm, 1);
    std::set_terminate(writeFramesAndAbort);
}

void markAppThread() noexcept { tAppThread = true; }

// Saving the previous flag lets nested AppCode scopes restore the outer state.
AppCode::AppCode() noexcept : was_(tAppThread) { tAppThread = true; }
AppCode::~AppCode() { tAppThread = was_; }

// Clearing gLibraryFailed means the failedAllocation queries describe only this arming.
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

// Turning tracking on clears every slot, including tombstones, under the lock before the flag is
// raised.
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

// Skips the first two frames and any frame in libstdc++ or libc.so. It returns the first remaining
// object's base name: "/usr/lib/libssl.so.3" gives "libssl.so.3", and a name without '/' makes
// rfind return npos, whose +1 wraps to 0, so the whole name is returned.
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

// dladdr fills dli_sname only for symbols it can find, so a frame in an unexported function never
// matches.
bool failedAllocationWithin(const char* name) {
    if (!gLibraryFailed.load()) return false;
    for (int i = 0; i < gFrameCount; ++i) {
        Dl_info info{};
        if (dladdr(gFrames[i], &info) != 0 && info.dli_sname != nullptr && std::strcmp(info.dli_sname, name) == 0) {
            return true;
        }
    }
    return false;
}

void writeFailedAllocationFrames(int fd) noexcept {
    if (gLibraryFailed.load()) backtrace_symbols_fd(gFrames, gFrameCount, fd);
}

}  // namespace sweep

// Only non-null results are counted, so gLive changes only for blocks that exist.
void* counted(void* block) noexcept {
    if (block != nullptr) gLive.fetch_add(1, std::memory_order_relaxed);
    track(block);
    return block;
}

// The caller is the address the allocation function returns to.
#define VELKORA_CALLER __builtin_return_address(0)

extern "C" {

// The failure check comes before the real call, so a failed allocation is neither counted nor
// kept.
void* malloc(std::size_t size) {
    if (failThisOne()) return nullptr;
    void* block = counted(__libc_malloc(size));
    madeBy(block, VELKORA_CALLER);
    return block;
}

void* calloc(std::size_t count, std::size_t size) {
    if (failThisOne()) return nullptr;
    void* block = counted(__libc_calloc(count, size));
    madeBy(block, VELKORA_CALLER);
    return block;
}

// Non-null with size 0 is handled as a free. It is never failed, and the bookkeeping drops the
// block before libc releases it.
void* realloc(void* pointer, std::size_t size) {
    if (pointer != nullptr && size == 0) {  // a free
        gLive.fetch_sub(1, std::memory_order_relaxed);
        untrack(pointer);
        freed(pointer);
        return __libc_realloc(pointer, size);
    }
    if (failThisOne()) return nullptr;
    void* moved = __libc_realloc(pointer, size);
    // A NULL pointer makes this an allocation, counted and kept like malloc.
    if (pointer == nullptr) {
        madeBy(counted(moved), VELKORA_CALLER);
        return moved;
    }
    // A moved block replaces the old one, so gLive is unchanged. When realloc returns NULL, the
    // old block and its records stay as they were.
    if (moved != nullptr && moved != pointer) {
        untrack(pointer);
        track(moved);
        // A kept block stays kept, with its epoch, where it moved.
        long epoch;
        if (gKeepingOwn.load(std::memory_order_relaxed) && dropOwn(pointer, &epoch)) keepOwn(moved, epoch);
    }
    return moved;
}

// free(NULL) touches no counter; __libc_free accepts NULL like free does.
void free(void* pointer) {
    if (pointer != nullptr) gLive.fetch_sub(1, std::memory_order_relaxed);
    untrack(pointer);
    freed(pointer);
    __libc_free(pointer);
}

void* aligned_alloc(std::size_t alignment, std::size_t size) {
    if (failThisOne()) return nullptr;
    void* block = counted(__libc_memalign(alignment, size));
    madeBy(block, VELKORA_CALLER);
    return block;
}

void* memalign(std::size_t alignment, std::size_t size) {
    if (failThisOne()) return nullptr;
    void* block = counted(__libc_memalign(alignment, size));
    madeBy(block, VELKORA_CALLER);
    return block;
}

// The alignment must be a power of two and a multiple of sizeof(void*). With 8-byte pointers, 8
// passes, and 24 fails because 24 & 23 is 16. On failure, *result is left untouched.
int posix_memalign(void** result, std::size_t alignment, std::size_t size) {
    if (alignment % sizeof(void*) != 0 || (alignment & (alignment - 1)) != 0) return EINVAL;
    if (failThisOne()) return ENOMEM;
    void* p = counted(__libc_memalign(alignment, size));
    if (p == nullptr) return ENOMEM;
    madeBy(p, VELKORA_CALLER);
    *result = p;
    return 0;
}

}  // extern "C"
