#pragma once

// Waiting until calls are over: their operations have finished and their did-finish observers,
// which post the reports and queue the apply steps, have run.

#include "platform/operations/Operation.hpp"
#include "platform/operations/OperationQueue.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace velkora::testing {

/// Waits until each of `operations` has finished and run its did-finish observers, as
/// Operation::waitUntilFinished does, for at most `patience`; the failure names the first one
/// still going.
inline ::testing::AssertionResult operationsOver(std::vector<std::shared_ptr<platform::Operation>> operations,
                                                 std::chrono::milliseconds patience = std::chrono::seconds(20)) {
    struct Progress {
        std::mutex mutex;
        std::condition_variable changed;
        std::size_t over = 0;
    };
    auto progress = std::make_shared<Progress>();
    const std::size_t count = operations.size();
    auto watched = std::make_shared<const std::vector<std::shared_ptr<platform::Operation>>>(std::move(operations));
    // waitUntilFinished has no time limit: a thread of its own waits, so that this wait can end.
    // Past the patience it is left behind, still holding the operations, and the test fails.
    std::thread([progress, watched] {
        for (const auto& operation : *watched) {
            operation->waitUntilFinished();
            std::lock_guard lock(progress->mutex);
            ++progress->over;
            progress->changed.notify_all();
        }
    }).detach();
    std::unique_lock lock(progress->mutex);
    if (progress->changed.wait_for(lock, patience, [&] { return progress->over == count; })) {
        return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << count - progress->over << " of " << count << " operations not over after "
                                         << patience.count() << " ms, the first "
                                         << (*watched)[progress->over]->description();
}

/// Waits until `queue` holds no operation: takes its operations and waits for each as above,
/// again until none is left, all within `patience`. Operations added by the observers are
/// waited for too. Its limit: an operation that has left the queue already but whose
/// observers have not run yet is not seen; wait for what those observers do (the reports,
/// the applied reply) as well.
inline ::testing::AssertionResult callsOver(const platform::OperationQueue& queue,
                                            std::chrono::milliseconds patience = std::chrono::seconds(20)) {
    const auto deadline = std::chrono::steady_clock::now() + patience;
    for (;;) {
        auto operations = queue.operations();
        if (operations.empty()) return ::testing::AssertionSuccess();
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        auto over = operationsOver(std::move(operations), std::max(left, std::chrono::milliseconds(0)));
        if (!over) return over;
    }
}

}  // namespace velkora::testing
