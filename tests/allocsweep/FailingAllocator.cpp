#include "allocsweep/FailingAllocator.hpp"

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

bool failThisOne() noexcept {
    if (!tArmed) return false;
    if (++tCount != tFailAt) return false;
    errno = ENOMEM;
    return true;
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

}  // namespace sweep

extern "C" {

void* malloc(std::size_t size) { return failThisOne() ? nullptr : __libc_malloc(size); }

void* calloc(std::size_t count, std::size_t size) { return failThisOne() ? nullptr : __libc_calloc(count, size); }

void* realloc(void* pointer, std::size_t size) {
    if (pointer != nullptr && size == 0) return __libc_realloc(pointer, size);  // a free
    return failThisOne() ? nullptr : __libc_realloc(pointer, size);
}

void free(void* pointer) { __libc_free(pointer); }

void* aligned_alloc(std::size_t alignment, std::size_t size) {
    return failThisOne() ? nullptr : __libc_memalign(alignment, size);
}

void* memalign(std::size_t alignment, std::size_t size) {
    return failThisOne() ? nullptr : __libc_memalign(alignment, size);
}

int posix_memalign(void** result, std::size_t alignment, std::size_t size) {
    if (alignment % sizeof(void*) != 0 || (alignment & (alignment - 1)) != 0) return EINVAL;
    if (failThisOne()) return ENOMEM;
    void* p = __libc_memalign(alignment, size);
    if (p == nullptr) return ENOMEM;
    *result = p;
    return 0;
}

}  // extern "C"
