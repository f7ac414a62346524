/*
 * Runs a group's children on its private OperationQueue, with groupMutex_ guarding the child list
 * and three pieces of state: unfinishedChildren_ counts adopted children not yet finished,
 * started_ records that the children were handed to the queue, and closed_ records that the count
 * reached zero after the start, after which no child is accepted. Children added before the group
 * starts are queued together by execute or finishWithoutExecuting; later ones are queued by
 * addChild. Each child's finish runs the group's hook and then childDidFinish on the group's
 * sequence, and the last one begins the group's finish.
 */
#include "platform/operations/GroupOperation.hpp"

#include "platform/dispatch/DispatchQueue.hpp"
#include "platform/operations/OperationError.hpp"
#include "platform/operations/detail/DeferredRelease.hpp"

#include <exception>

namespace velkora::platform {

GroupOperation::GroupOperation(std::vector<std::shared_ptr<Operation>> operations,
                               std::shared_ptr<DispatchQueue> underlyingQueue) {
    queue_.setUnderlyingQueue(std::move(underlyingQueue));
    for (const auto& operation : operations) {
        addChild(operation);
    }
}

// Children go through releaseLater so that a group holding groups is not destroyed one nested
// destructor call per level.
GroupOperation::~GroupOperation() { detail::releaseLater(std::move(children_)); }

void GroupOperation::addChild(const std::shared_ptr<Operation>& child) {
    if (!child || child.get() == this) {
        return;
    }
    const State groupState = state();
    bool finishing = groupState == State::finishing || groupState == State::finished;
    bool adopted = false;
    bool started = false;
    if (!finishing) {
        std::lock_guard lock(groupMutex_);
        if (closed_) {
            finishing = true;  // the last child has finished: the group no longer waits for children
        } else if ((adopted = child->adoptParent(*this))) {
            children_.push_back(child);
            ++unfinishedChildren_;
            // started_ is read under the same lock that execute uses to copy children_, so a child
            // added while the group starts is queued by exactly one of the two.
            started = started_;
        }
    }
    if (finishing) {
        log().warning([&] { return "child added to a group that is finishing; ignored: " + child->description(); });
        return;
    }
    if (!adopted) {
        log().warning([&] { return "child already belongs to a group or a queue; ignored: " + child->description(); });
        return;
    }
    // propagateCancellation reached only the children present when the group was cancelled; a
    // child added later is cancelled here.
    if (isCancelled()) {
        child->cancel(CancelledParentError(cancellationError()));
    }
    if (started) {
        try {
            queue_.addOperation(child);
        } catch (...) {
            // Not queued (no memory, no thread): the group must not wait for it.
            std::lock_guard lock(groupMutex_);
            std::erase(children_, child);
            if (unfinishedChildren_ > 0) --unfinishedChildren_;
            throw;
        }
    }
}

void GroupOperation::addChildren(const std::vector<std::shared_ptr<Operation>>& children) {
    for (const auto& child : children) addChild(child);
}

std::vector<std::shared_ptr<Operation>> GroupOperation::children() const {
    std::lock_guard lock(groupMutex_);
    return children_;
}

void GroupOperation::setMaxConcurrentOperationCount(int count) { queue_.setMaxConcurrentOperationCount(count); }

void GroupOperation::child(const std::shared_ptr<Operation>& /*child*/, const std::optional<Error>& willFinishWithError) {
    if (willFinishWithError) {
        setErrorIfNone(*willFinishWithError);  // the first error wins
    }
}

void GroupOperation::execute() {
    willStartChildren();
    std::vector<std::shared_ptr<Operation>> children;
    bool empty = false;
    {
        std::lock_guard lock(groupMutex_);
        started_ = true;
        children = children_;
        empty = unfinishedChildren_ == 0;
        // With no children the group closes here and finishes at once; otherwise the last
        // childDidFinish closes it: with two children the count goes 2, 1, 0 and the second one
        // finishes the group.
        if (empty) closed_ = true;
    }
    if (empty) {
        finish();
        return;
    }
    for (const auto& operation : children) {
        queue_.addOperation(operation);
    }
}

void GroupOperation::finishWithoutExecuting() {
    std::vector<std::shared_ptr<Operation>> children;
    bool empty = false;
    {
        std::lock_guard lock(groupMutex_);
        // started_ is set here too, so the last child's childDidFinish can finish the group even
        // though it never executed.
        started_ = true;
        children = children_;
        empty = unfinishedChildren_ == 0;
        if (empty) closed_ = true;
    }
    if (empty) {
        Operation::finishWithoutExecuting();
        return;
    }
    // All of them are cancelled already: each finishes at once without executing.
    for (const auto& operation : children) {
        queue_.addOperation(operation);
    }
}

void GroupOperation::propagateCancellation(const std::optional<Error>& error) {
    std::vector<std::shared_ptr<Operation>> children;
    {
        std::lock_guard lock(groupMutex_);
        children = children_;
    }
    for (const auto& operation : children) {
        operation->cancel(CancelledParentError(error));
    }
}

void GroupOperation::runChildHook(const std::shared_ptr<Operation>& finishingChild, const std::optional<Error>& error) {
    if (isCancelled()) {
        return;  // after a cancellation the children's outcomes no longer reach the group
    }
    try {
        child(finishingChild, error);
    } catch (...) {
        // The group's next step could not be made (no memory): it ends with an error rather
        // than finish as if nothing were missing.
        log().error("child hook threw");
        setErrorIfNone(unknownErrorValue());
    }
}

void GroupOperation::childDidFinish() {
    bool done = false;
    {
        std::lock_guard lock(groupMutex_);
        if (unfinishedChildren_ > 0) --unfinishedChildren_;
        // Requiring started_ keeps the group from finishing before its children were handed to the
        // queue; closed_ makes the finish happen once.
        if (unfinishedChildren_ == 0 && started_ && !closed_) {
            closed_ = true;
            done = true;
        }
    }
    if (done) {
        // No error of its own is passed: the group ends with whatever error the hooks left in
        // error_.
        post([this] { beginFinish(std::nullopt); });  // also when cancelled before executing
    }
}

}  // namespace velkora::platform
