#pragma once

#include "platform/dispatch/ForkSafety.hpp"

#include <gtest/gtest.h>

// The hooks that hold a library thread at a chosen point (a transport step, a reachability
// answer, a C delegate's revoke) are compiled in only with VELKORA_CHECK_LOCK_ORDER, which
// scripts/test turns on and no library an app builds has. A test that needs one starts with this,
// so another build skips it and says why, rather than wait for a hook that is never called.
#define VELKORA_SKIP_WITHOUT_TEST_HOOKS()                                                              \
    if (!::velkora::platform::lockOrderChecked())                                                      \
    GTEST_SKIP() << "needs the test hooks of a build configured with -DVELKORA_CHECK_LOCK_ORDER=ON " \
                    "(as scripts/test does)"
