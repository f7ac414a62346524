#pragma once

#include <cstddef>
#include <string>

// The allocation functions of this program fail the N-th allocation that the armed thread
// makes (malloc, calloc, realloc and the aligned ones; operator new goes through malloc), or,
// armed for the library's threads, the N-th allocation that any thread but the app's own makes.
namespace sweep {

/// For a sweep's child, before anything is armed: loads the unwinder (so that taking frames
/// allocates nothing later) and has std::terminate write its frames to stderr before aborting.
void reportTerminations() noexcept;

/// Arms the calling thread: its `failAt`-th allocation from now on returns NULL.
void armAllocations(long failAt) noexcept;
/// Disarms the calling thread and returns how many allocations it made while armed.
long disarmAllocations() noexcept;

/// Marks the calling thread as one of the app's own: armLibraryAllocations never fails it.
void markAppThread() noexcept;
/// While it lives, the calling thread (a library thread running the app's callback) counts as
/// the app's own.
class AppCode {
public:
    AppCode() noexcept;
    ~AppCode();
    AppCode(const AppCode&) = delete;
    AppCode& operator=(const AppCode&) = delete;

private:
    bool was_;
};
/// Arms every thread not marked as the app's: the `failAt`-th allocation they make from now on,
/// counted together, returns NULL.
void armLibraryAllocations(long failAt) noexcept;
/// Disarms them and returns how many allocations they made while armed.
long disarmLibraryAllocations() noexcept;
/// The file name of the shared object whose code made the allocation that was failed ("libssl.so.3";
/// this program's own name for the library, which it links statically); empty when none failed.
std::string failedAllocationCaller();
/// Blocks allocated and not yet freed, by every thread.
long liveBlocks() noexcept;
/// Starts (afresh) or stops keeping each block made by any thread, with where it was made,
/// until it is freed.
void trackBlocks(bool on) noexcept;
/// Writes where each block made while tracking and not freed since was made, to `fd`.
void writeTrackedBlocks(int fd) noexcept;
/// From now on, keeps the blocks that this program's own code makes (the library and the app,
/// and the C++ runtime on their behalf), each with the epoch it was made in, until freed. The
/// transport's libraries and libc keep caches of their own (connections, sessions, the
/// resolver's), so their blocks are not kept.
void keepOwnBlocks() noexcept;
/// The epoch that own blocks made from now on are marked with.
void setOwnBlockEpoch(long epoch) noexcept;
/// Own blocks not yet freed, in all, and those made in `epoch`.
long ownBlocks() noexcept;
long ownBlocksOf(long epoch) noexcept;
/// Whether the allocation that was failed was made inside the exported function `name` (its
/// frames hold it); false when none failed.
bool failedAllocationWithin(const char* name);
/// Writes the frames of the allocation that was failed, if one was, to `fd`.
void writeFailedAllocationFrames(int fd) noexcept;

}  // namespace sweep
