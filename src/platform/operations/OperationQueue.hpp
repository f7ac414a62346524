#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

namespace velkora::platform {

class DispatchQueue;
class Operation;

namespace detail {
struct QueueCore;
}

/// A queue of operations. It holds each operation from the moment it is added until it
/// finishes, starts it once its dependencies, conditions and mutual-exclusion categories allow
/// and the concurrency limit admits it, and lets it go as it finishes: the operation reads
/// finished just before it leaves, and its did-finish observers run after it has left (so a
/// call made from an observer finds the slot and the categories free). Operations run asynchronously:
/// the limit counts operations from the start of `execute` until they have finished.
///
/// With an underlying dispatch queue, operations' `execute` runs on it (so keep execute short);
/// without one, on the framework's shared worker threads. No thread belongs to a queue itself.
/// Accepts operations from any thread. Destroying the queue does not stop operations already
/// added: they run to their end.
class OperationQueue {
public:
    static constexpr int defaultMaxConcurrentOperationCount = -1;  ///< no limit

    OperationQueue();
    virtual ~OperationQueue();
    OperationQueue(const OperationQueue&) = delete;
    OperationQueue& operator=(const OperationQueue&) = delete;

    /// Adds an operation (each operation once, to one queue).
    void addOperation(const std::shared_ptr<Operation>& operation);
    void addOperations(const std::vector<std::shared_ptr<Operation>>& operations);

    std::shared_ptr<DispatchQueue> underlyingQueue() const;
    void setUnderlyingQueue(std::shared_ptr<DispatchQueue> queue);

    int maxConcurrentOperationCount() const;
    void setMaxConcurrentOperationCount(int count);

    std::string name() const;
    void setName(std::string name);

    /// A suspended queue starts no operation (those running go on).
    bool isSuspended() const;
    void setSuspended(bool suspended);

    /// Operations held: added and not let go yet, in the order they were added. One may read
    /// finished already, just before it leaves; one that has left may still be running its
    /// did-finish observers (Operation::waitUntilFinished waits for those too).
    std::size_t operationCount() const;
    std::vector<std::shared_ptr<Operation>> operations() const;
    void cancelAllOperations();

private:
    std::shared_ptr<detail::QueueCore> core_;
};

}  // namespace velkora::platform
