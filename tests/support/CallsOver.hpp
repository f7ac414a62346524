#pragma once

// Waiting in a test until calls are over: their operations have finished and their did-finish
// observers, which post the reports and queue the apply steps, have run.

#include "support/FinishWaiter.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <memory>
#include <vector>

namespace velkora::testing {

/// Waits until each of `operations` has finished and run its did-finish observers, for at most
/// `patience`; the failure names the first one still going.
inline ::testing::AssertionResult operationsOver(const std::vector<std::shared_ptr<platform::Operation>>& operations,
                                                 std::chrono::milliseconds patience = std::chrono::seconds(20)) {
    const auto deadline = std::chrono::steady_clock::now() + patience;
    FinishWaiter waiter;
    for (std::size_t i = 0; i < operations.size(); ++i) {
        if (!waiter.waitFor(operations[i], deadline)) {
            return ::testing::AssertionFailure() << operations.size() - i << " of " << operations.size()
                                                 << " operations not over after " << patience.count()
                                                 << " ms, the first " << operations[i]->description();
        }
    }
    return ::testing::AssertionSuccess();
}

/// Waits until `queue` holds no operation, each one it held (and those their observers added)
/// having run its did-finish observers, all within `patience`. Its limit: an operation that
/// has left the queue already but whose observers have not run yet is not seen; wait for what
/// those observers do (the reports, the applied reply) as well.
inline ::testing::AssertionResult callsOver(const platform::OperationQueue& queue,
                                            std::chrono::milliseconds patience = std::chrono::seconds(20)) {
    FinishWaiter waiter;
    std::shared_ptr<platform::Operation> unfinished;
    if (waiter.waitForQueue(queue, std::chrono::steady_clock::now() + patience, &unfinished)) {
        return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << "calls not over after " << patience.count() << " ms: "
                                         << unfinished->description() << " still going";
}

}  // namespace velkora::testing
