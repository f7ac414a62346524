#pragma once

#include <cstdint>

#include <list>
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
    // Lists, not deques: an empty deque still holds a block of several hundred bytes, and every
    // group operation has a queue, mostly idle.
    using Operations = std::list<std::shared_ptr<Operation>>;

    void add(const std::shared_ptr<Operation>& operation);
    /// The operation is ready to execute; it starts when the limit admits it.
    void requestSlot(const std::shared_ptr<Operation>& operation);
    /// A waiting operation was cancelled: it no longer waits for a slot.
    void withdraw(const Operation* operation);
    /// The operation has finished: the queue lets go of it and frees its slot.
    void operationFinished(const Operation* operation, bool heldSlot);
    void setSuspended(bool suspended);
    /// While held, nothing starts: a cancel-all must not let a waiting operation start in a
    /// slot that a cancelled one has just freed.
    void holdAdmission();
    void releaseAdmission();
    void setLimit(int limit);

    mutable std::mutex mutex;
    std::shared_ptr<DispatchQueue> underlyingQueue;
    int maxConcurrentOperationCount = kNoLimit;
    bool suspended = false;
    int admissionHolds = 0;
    std::string name;
    int running = 0;
    Operations ready;
    struct Held {
        std::uint64_t order;  // when it was added: the queue lists its operations in that order
        std::shared_ptr<Operation> operation;
    };
    std::unordered_map<const Operation*, Held> held;
    std::uint64_t added = 0;

private:
    bool hasRoomLocked() const {
        return !suspended && admissionHolds == 0 &&
               (maxConcurrentOperationCount < 0 || running < maxConcurrentOperationCount);
    }
    /// Takes as many ready operations as the limit admits; call without the lock and launch them.
    Operations admitLocked();
    void launch(Operations operations);
};

}  // namespace velkora::platform::detail
