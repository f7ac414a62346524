#pragma once

#include "platform/Error.hpp"
#include "platform/operations/OperationError.hpp"
#include "platform/operations/OperationLog.hpp"
#include "platform/operations/OperationSlots.hpp"
#include "platform/operations/Result.hpp"
#include "platform/operations/detail/EventSequence.hpp"

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace velkora::platform {

class Condition;
class DispatchQueue;
class GroupOperation;
class Operation;
class OperationQueue;

namespace detail {
struct QueueCore;

/// Shared by an operation and every weak reference to it; lets a reference be taken in the
/// operation's constructor, before any shared_ptr owns it.
struct OperationToken {
    std::mutex mutex;
    Operation* operation = nullptr;
};
std::shared_ptr<Operation> lockToken(const std::shared_ptr<OperationToken>& token);
void releaseLater(std::shared_ptr<Operation> operation) noexcept;
}  // namespace detail

/// A weak reference to an operation of type T that can be made in T's own constructor.
/// `lock()` gives the operation while something still owns it, else null.
template <class T>
class WeakOperation {
public:
    WeakOperation() = default;
    explicit WeakOperation(T& operation);

    std::shared_ptr<T> lock() const {
        if (!token_) return nullptr;
        auto owner = detail::lockToken(token_);
        return owner ? std::shared_ptr<T>(std::move(owner), pointer_) : nullptr;
    }
    bool refersTo(const Operation* operation) const noexcept;

private:
    friend class Operation;

    std::shared_ptr<detail::OperationToken> token_;
    T* pointer_ = nullptr;
};

/// An asynchronous operation. Subclasses override `execute`, which starts the work and
/// returns; the work ends, on any thread, with `finish` or `finishWithResult`, exactly once.
///
/// Always owned by std::shared_ptr (std::make_shared). Life: created, pending (added to a queue:
/// waits for its dependencies, then its conditions are evaluated, then its mutual-exclusion
/// categories are taken and the queue's limit admits it), executing, finishing (will-finish
/// observers, the parent group's child hook), finished (did-finish observers). A queue holds
/// the operation until it has finished.
///
/// Each operation's events (execute, did-cancel observers, the steps of finishing) run one at
/// a time, never together. `execute` runs on the queue's underlying dispatch queue when it has
/// one, otherwise on the framework's worker threads; observers run on worker threads.
class Operation : public std::enable_shared_from_this<Operation>, private detail::EventSequence::Owner {
public:
    enum class State { created, pending, executing, finishing, finished };

    /// Observer of finishing or cancellation: the operation, and its final error (will/did
    /// finish) or the cancellation's own error (did cancel).
    using Observer = std::function<void(const std::shared_ptr<Operation>& operation, const std::optional<Error>& error)>;

    /// How a dependency ended, kept after the dependency itself has been released.
    struct DependencyOutcome {
        std::shared_ptr<Operation> operation;  ///< null once released by everyone else
        bool finished = false;
        bool cancelled = false;
        std::optional<Error> error;  ///< the error it finished with
    };

    virtual ~Operation();
    Operation(const Operation&) = delete;
    Operation& operator=(const Operation&) = delete;

    /// Process-unique number of this operation.
    std::uint64_t identifier() const noexcept { return identifier_; }
    /// The name given with setName, else the class name.
    std::string name() const;
    void setName(std::string name);
    /// Class name without namespaces, e.g. "MyOperation".
    std::string className() const;
    /// Class and identity, and the name when one was given: "MyOperation #12 'fetch'".
    std::string description() const;

    State state() const;
    bool isPending() const { return state() == State::pending; }
    bool isExecuting() const { return state() == State::executing; }
    bool isFinished() const { return state() == State::finished; }
    bool isCancelled() const;

    /// The error written so far (before finishing), or the final error (after).
    std::optional<Error> error() const;

    /// Makes this operation wait until `dependency` has finished. Only before it is added to
    /// a queue. The dependency is held until it finishes, then only its outcome is kept.
    void addDependency(const std::shared_ptr<Operation>& dependency);
    /// The dependencies that still exist.
    std::vector<std::shared_ptr<Operation>> dependencies() const;
    std::vector<DependencyOutcome> dependencyOutcomes() const;

    /// Adds a condition; conditions are evaluated once the dependencies have finished. Only
    /// before the operation is added to a queue.
    void addCondition(std::shared_ptr<Condition> condition);

    /// Called while the operation is about to finish, before it counts as finished and before
    /// the parent group's child hook. Output binding and result injection use these.
    void addWillFinishObserver(Observer observer);
    /// Called once when the operation has finished, with its final error. Added to an operation
    /// that has finished already, it is called at once (on a worker thread).
    void addDidFinishObserver(Observer observer);
    /// Called after the first cancellation, with the cancellation's error; never at the same
    /// time as `execute`. Added after a cancellation (and before finishing), it is called at once.
    /// A cancelled operation runs these before its did-finish observers.
    void addDidCancelObserver(Observer observer);

    /// Cancels the operation. Only the first cancellation counts: it marks the operation
    /// cancelled and, when `error` is given, makes it the operation's error. An operation that
    /// has not started executing finishes at once without executing (once it is on a queue),
    /// not waiting for its dependencies. A running operation decides itself when to finish.
    void cancel(std::optional<Error> error = std::nullopt);

    /// Blocks until the operation has finished and its did-finish observers have run. For
    /// threads outside the framework (tests, app threads) only: never call it from an
    /// operation's execute, observer or condition.
    void waitUntilFinished() const;

    /// Makes this operation end with the framework's unknown error (unless it has an error of
    /// its own already), in whatever phase it is, in its own sequence: for a step of it that
    /// could not be made for want of memory. Allocates nothing.
    void rescueLater() noexcept;

    /// This operation's log channel (global switch: OperationLog::setEnabled).
    const LogChannel& log() const noexcept { return log_; }

protected:
    Operation();

    /// The work. Called at most once, only when the operation was not cancelled before it
    /// started. Must end, now or later, in finish() or finishWithResult().
    virtual void execute() = 0;

    /// Finishes the operation. An error written before (setError, a cancellation's error) takes
    /// precedence over `error`. Only once, and only after execute has been called; later calls
    /// are ignored.
    void finish(std::optional<Error> error = std::nullopt) noexcept;



    /// Makes `result` the output (the operation must be an OutputOperation<T>), then finishes
    /// with the result's error (none for a success). Without memory for the output, finishes
    /// with the framework's unknown error and no output.
    template <class T>
    void finishWithResult(Result<T> result) noexcept {
        std::optional<Error> error;
        try {
            error = result.error();
            auto* slot = dynamic_cast<OutputOperation<T>*>(this);
            if (slot != nullptr) {
                // Moved: a reply's body is held once, not once more in the output.
                slot->setOutput(PendingResult<T>::ready(std::move(result)));
            } else {
                log_.error("finishWithResult on an operation without a matching output slot");
            }
        } catch (...) {
            error = unknownErrorValue();
        }
        finish(std::move(error));
    }

    /// Wraps a callback that this operation's work hands to others (a request's completion, a
    /// condition's): when it throws (no memory for its step), the operation finishes with the
    /// framework's unknown error instead of waiting for good.
    template <class F>
    auto guardedCallback(F callback) {
        return [weak = weak_from_this(), callback = std::move(callback)](auto&&... arguments) mutable noexcept {
            try {
                callback(std::forward<decltype(arguments)>(arguments)...);
            } catch (...) {
                if (auto self = weak.lock()) self->rescueLater();
            }
        };
    }

    /// Writes the operation's error before it begins to finish; replaces any earlier one,
    /// none included. Ignored once finishing has begun, and after a cancellation that carried
    /// an error (that error sticks).
    void setError(std::optional<Error> error);

    /// Called on the cancelling thread right after the first cancellation, before the
    /// did-cancel observers. Groups cancel their children here.
    virtual void propagateCancellation(const std::optional<Error>& error);

    /// The error the first cancellation carried (none when it carried none or there was none).
    std::optional<Error> cancellationError() const;

private:
    friend class GroupOperation;
    friend struct detail::QueueCore;
    template <class T>
    friend class WeakOperation;

    enum class Phase {
        created,
        enqueued,                // on a queue; the first step has not run yet
        waitingForDependencies,
        evaluatingConditions,
        waitingForExclusivity,
        waitingForSlot,
        executing,
        cancelledWaiting,        // cancelled before executing; finishing without running
        finishing,
        finished,
    };

    struct DependencyRecord {
        const Operation* identity = nullptr;
        std::shared_ptr<Operation> strong;  // until it finishes
        WeakOperation<Operation> weak;
        bool finished = false;
        bool cancelled = false;
        std::optional<Error> error;
    };

    /// Queues `work` as this operation's next event. Without memory for it, schedules a rescue
    /// instead (the operation ends with the framework's unknown error) and returns false.
    template <class Work>
    bool post(Work&& work, std::shared_ptr<DispatchQueue> target = nullptr) noexcept {
        std::function<void()> made;
        try {
            made = std::forward<Work>(work);
        } catch (...) {
            rescueLater();
            return false;
        }
        return postMade(std::move(made), std::move(target));
    }
    bool postMade(std::function<void()> work, std::shared_ptr<DispatchQueue> target) noexcept;
    /// The first event, posted by the queue on the adding thread: any failure throws, and the
    /// operation then holds nothing that keeps it alive.
    void postFirst(std::function<void()> work);
    /// The lost step's end: runs in the sequence. Allocates nothing.
    void rescue() noexcept override;

    // Queue side.
    bool attach(const std::shared_ptr<detail::QueueCore>& queue);
    void startWaiting();
    bool beginExecuting(const std::shared_ptr<DispatchQueue>& target);

    // Pipeline.
    void registerDependent(Operation& dependent, bool& finished, bool& cancelled, std::optional<Error>& error);
    void dependencyDidFinish(const Operation* dependency, bool cancelled, const std::optional<Error>& error);
    void evaluateConditions();
    void conditionsEvaluated(const std::vector<std::optional<Result<bool>>>& results);
    void takeCategories();
    void categoriesGranted();
    void runExecute();
    /// A cancelled operation that never executes ends here, in its own event sequence.
    virtual void finishWithoutExecuting();
    void beginFinish(std::optional<Error> error) noexcept;
    void completeFinish(const std::optional<Error>& finalError) noexcept;

    // Groups.
    bool adoptParent(GroupOperation& parent);
    void setErrorIfNone(const Error& error);

    const std::uint64_t identifier_;
    const std::shared_ptr<detail::OperationToken> token_;
    LogChannel log_;

    mutable std::mutex mutex_;
    mutable std::condition_variable finishedCondition_;
    Phase phase_ = Phase::created;
    bool cancelled_ = false;
    bool rescued_ = false;  // a lost step failed it: it ends without executing
    bool finishRequested_ = false;
    bool observersDone_ = false;
    bool didCancelObserversRan_ = false;
    bool requestedCategories_ = false;
    bool holdsSlot_ = false;
    std::optional<Error> error_;
    std::optional<Error> cancellationError_;
    std::string name_;
    std::vector<DependencyRecord> dependencies_;
    std::size_t unfinishedDependencies_ = 0;
    std::vector<WeakOperation<Operation>> dependents_;
    std::vector<std::shared_ptr<Condition>> conditions_;
    std::vector<Observer> willFinishObservers_;
    std::vector<Observer> didFinishObservers_;
    std::vector<Observer> didCancelObservers_;
    std::shared_ptr<detail::QueueCore> queue_;
    WeakOperation<GroupOperation> parent_;
    bool hasParent_ = false;

    friend void detail::releaseLater(std::shared_ptr<Operation> operation) noexcept;
    std::shared_ptr<Operation> releaseHold_;  // a deferred release's, on its thread only
    Operation* releaseNext_ = nullptr;

    detail::EventSequence events_{*this};
};

template <class T>
WeakOperation<T>::WeakOperation(T& operation)
    : token_(static_cast<Operation&>(operation).token_), pointer_(&operation) {}

template <class T>
bool WeakOperation<T>::refersTo(const Operation* operation) const noexcept {
    return pointer_ != nullptr && static_cast<const Operation*>(pointer_) == operation;
}

}  // namespace velkora::platform
