#pragma once

#include "platform/operations/Operation.hpp"
#include "platform/operations/OperationQueue.hpp"

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace velkora::platform {

class DispatchQueue;

/// An operation made of child operations, run on an internal queue of its own (on the
/// framework's shared worker threads, or on `underlyingQueue` when one is given) once the group
/// executes, honouring their dependencies and conditions. The group finishes by itself when
/// every child has finished, with the error it holds at that moment; never call finish on it.
///
/// As each child is about to finish, and only while the group has not been cancelled, the
/// group's `child` hook is called with the child and the child's final error, one call at a time
/// per group, on the group's own event sequence; the child's finish completes only after the
/// hook has returned. Children may be added at any time until the group finishes, from the hook
/// included; each keeps the group from finishing until it has finished too.
///
/// Cancelling the group cancels every child with CancelledParentError, which carries the
/// group's cancellation error when there was one. A group cancelled before it executes never
/// executes its children: they only finish, cancelled, so that their observers run, and the group
/// finishes after them.
class GroupOperation : public Operation {
public:
    explicit GroupOperation(std::vector<std::shared_ptr<Operation>> operations = {},
                            std::shared_ptr<DispatchQueue> underlyingQueue = nullptr);
    ~GroupOperation() override;

    /// Adds a child. Ignored (with a log line) once the group is finishing, or when the operation
    /// already belongs to a group or a queue.
    void addChild(const std::shared_ptr<Operation>& child);
    void addChildren(const std::vector<std::shared_ptr<Operation>>& children);
    std::vector<std::shared_ptr<Operation>> children() const;

    /// Limit of concurrently running children; none by default.
    void setMaxConcurrentOperationCount(int count);

protected:
    /// The child hook. The base version makes `willFinishWithError` the group's error when the
    /// group has none yet, and does nothing when it is absent: the first error wins. Overrides
    /// may replace the error (setError), add children, or call this version.
    virtual void child(const std::shared_ptr<Operation>& child, const std::optional<Error>& willFinishWithError);

    /// Called once as the group executes, before its children start: children that are only
    /// worth making once the group runs are added here. Not called for a group that never
    /// executes.
    virtual void willStartChildren() {}

    void execute() final;
    void propagateCancellation(const std::optional<Error>& error) override;

private:
    friend class Operation;

    void finishWithoutExecuting() override;
    void runChildHook(const std::shared_ptr<Operation>& finishingChild, const std::optional<Error>& error);
    void childDidFinish();

    OperationQueue queue_;
    mutable std::mutex groupMutex_;
    std::vector<std::shared_ptr<Operation>> children_;
    std::size_t unfinishedChildren_ = 0;
    bool started_ = false;
    bool closed_ = false;
};

}  // namespace velkora::platform
