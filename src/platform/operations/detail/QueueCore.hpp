#pragma once

#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

namespace velkora::platform {
class DispatchQueue;
class Operation;
}  // namespace velkora::platform

namespace velkora::platform::detail {

/// The state of an operation queue, shared with the operations it holds so that it outlives
/// the queue object while any of them still runs.
struct QueueCore : std::enable_shared_from_this<QueueCore> {
    static constexpr int kNoLimit = -1;

    void add(const std::shared_ptr<Operation>& operation);
    /// The operation is ready to execute; it starts when the limit admits it.
    void requestSlot(const std::shared_ptr<Operation>& operation);
    /// A waiting operation was cancelled: it no longer waits for a slot.
    void withdraw(const Operation* operation);
    /// The operation has finished: the queue lets go of it and frees its slot.
    void operationFinished(const Operation* operation, bool heldSlot);
    void setSuspended(bool suspended);
    void setLimit(int limit);

    mutable std::mutex mutex;
    std::shared_ptr<DispatchQueue> underlyingQueue;
    int maxConcurrentOperationCount = kNoLimit;
    bool suspended = false;
    std::string name;
    int running = 0;
    std::deque<std::shared_ptr<Operation>> ready;
    std::unordered_map<const Operation*, std::shared_ptr<Operation>> held;

private:
    bool hasRoomLocked() const { return !suspended && (maxConcurrentOperationCount < 0 || running < maxConcurrentOperationCount); }
    /// Takes as many ready operations as the limit admits; call without the lock and launch them.
    std::deque<std::shared_ptr<Operation>> admitLocked();
    void launch(std::deque<std::shared_ptr<Operation>> operations);
};

}  // namespace velkora::platform::detail
