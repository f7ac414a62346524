// The C delegate when memory runs out: making one allocates nothing (its constructor is
// noexcept), and a C call that installs one either installs it or drops the call, never ends
// the process. Allocations fail here through a replaced operator new, which the sanitizers'
// own allocators would not let through, so these tests run in the plain build only.
#include "capi/VelkoraCDelegate.hpp"

#include <velkora/velkora.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <new>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define VELKORA_TEST_OWN_ALLOCATOR 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define VELKORA_TEST_OWN_ALLOCATOR 0
#endif
#endif
#ifndef VELKORA_TEST_OWN_ALLOCATOR
#define VELKORA_TEST_OWN_ALLOCATOR 1
#endif

namespace {

// How many more allocations of this thread succeed; none fails while negative.
thread_local int allocationsLeft = -1;

}  // namespace

#if VELKORA_TEST_OWN_ALLOCATOR
void* operator new(std::size_t size) {
    if (allocationsLeft == 0) throw std::bad_alloc();
    if (allocationsLeft > 0) --allocationsLeft;
    if (void* memory = std::malloc(size == 0 ? 1 : size)) return memory;
    throw std::bad_alloc();
}
void operator delete(void* memory) noexcept { std::free(memory); }
void operator delete(void* memory, std::size_t) noexcept { std::free(memory); }
#endif

namespace {

using velkora::capi::VelkoraCDelegate;

class CDelegateMemory : public ::testing::Test {
protected:
    void SetUp() override {
        if (!VELKORA_TEST_OWN_ALLOCATOR) GTEST_SKIP() << "a sanitizer's allocator cannot be made to fail here";
        GTEST_FLAG_SET(death_test_style, "threadsafe");
    }
};

int firstCalls = 0;
int secondCalls = 0;
void countFirst(void*, const velkora_incentive_response*, const velkora_error*) { ++firstCalls; }
void countSecond(void*, const velkora_incentive_response*, const velkora_error*) { ++secondCalls; }

TEST_F(CDelegateMemory, MakingOneAllocatesNothing) {
    EXPECT_EXIT(
        {
            alignas(VelkoraCDelegate) unsigned char storage[sizeof(VelkoraCDelegate)];
            allocationsLeft = 0;
            auto* delegate = new (storage) VelkoraCDelegate(velkora_delegate{nullptr, nullptr, countFirst});
            allocationsLeft = -1;
            delegate->getIncentiveResult(nullptr, velkora::NSError("Some.Domain", 1));
            delegate->revoke();
            delegate->getIncentiveResult(nullptr, velkora::NSError("Some.Domain", 1));
            delegate->~VelkoraCDelegate();
            std::exit(firstCalls == 1 ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

struct InstallCase {
    const char* name;
    bool configure;
    int allocationsMade;
    bool mayBeDone;
};

// 0 when the delegate set before still gets the reports, or (where it may) the new one alone.
int installWithoutMemory(const InstallCase& c) {
    velkora_configurations* configuration =
        velkora_configurations_create("1111", "client", nullptr, nullptr, false, nullptr, nullptr, 0, nullptr, 0);
    const velkora_delegate first{nullptr, nullptr, countFirst};
    const velkora_delegate second{nullptr, nullptr, countSecond};
    velkora_set_delegate(&first);
    allocationsLeft = c.allocationsMade;
    if (c.configure) {
        velkora_configure_with_delegate(configuration, &second);
    } else {
        velkora_set_delegate(&second);
    }
    allocationsLeft = -1;
    // A page kind without a case is refused on this thread, to the delegate in place.
    velkora_get_incentive(nullptr, 3);
    const bool dropped = firstCalls == 1 && secondCalls == 0;
    const bool done = firstCalls == 0 && secondCalls == 1;
    return dropped || (c.mayBeDone && done) ? 0 : 1;
}

// Out of memory from the first allocation on, the call is dropped and the delegate set before
// stays; with the first one made, the call is done or dropped as one (the rest of it needs no
// memory today, but which of the two is not what this checks).
TEST_F(CDelegateMemory, InstallingOneWithoutMemoryIsDoneOrDroppedNeverHalfDone) {
    const InstallCase cases[] = {
        {"velkora_set_delegate, no allocation", false, 0, false},
        {"velkora_set_delegate, after one allocation", false, 1, true},
        {"velkora_configure_with_delegate, no allocation", true, 0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EXIT(std::exit(installWithoutMemory(c)), ::testing::ExitedWithCode(0), "");
    }
}

}  // namespace
