#pragma once

#include <cstddef>

// The allocation functions of this program fail the N-th allocation that the armed thread
// makes (malloc, calloc, realloc and the aligned ones; operator new goes through malloc).
// Other threads are never failed.
namespace sweep {

/// Arms the calling thread: its `failAt`-th allocation from now on returns NULL.
void armAllocations(long failAt) noexcept;
/// Disarms the calling thread and returns how many allocations it made while armed.
long disarmAllocations() noexcept;

}  // namespace sweep
