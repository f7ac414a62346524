/*
 * Drives an operation through its phases: attach moves it from created to enqueued, startWaiting
 * sends it to wait for dependencies or straight to its conditions, then categories are taken, a
 * queue slot is granted, it executes, and it finishes in two halves. Each change of phase is made
 * under mutex_, and observers, conditions, the parent group, the queue and the exclusivity manager
 * are only called after the lock is released, mostly from events posted to the operation's own
 * sequence. Cancellation and rescue leave any waiting phase through cancelledWaiting, and
 * releaseLater turns chains of last references into a loop.
 */
#include "platform/operations/Operation.hpp"

#include "platform/dispatch/DispatchQueue.hpp"
#include "platform/operations/Condition.hpp"
#include "platform/operations/GroupOperation.hpp"
#include "platform/operations/OperationError.hpp"
#include "platform/operations/detail/DeferredRelease.hpp"
#include "platform/operations/detail/ExclusivityManager.hpp"
#include "platform/operations/detail/QueueCore.hpp"
#include "platform/operations/detail/TypeName.hpp"

#include <atomic>
#include <exception>

namespace velkora::platform {

namespace detail {

// Gives null both after the destructor has cleared the token and when no shared_ptr owns the
// operation, as while its constructor runs.
std::shared_ptr<Operation> lockToken(const std::shared_ptr<OperationToken>& token) {
    std::lock_guard lock(token->mutex);
    if (token->operation == nullptr) {
        return nullptr;
    }
    return token->operation->weak_from_this().lock();
}

// Turns nested destruction into a loop: the first call on a thread sets releasing, and any
// operation whose last reference is dropped during that release is parked on pending and destroyed
// afterwards. If A's destructor drops the last reference to B and B's drops C, this loop destroys
// A, B and C one after another rather than three destructors deep.
void releaseLater(std::shared_ptr<Operation> operation) noexcept {
    // Plain values: a thread_local with a destructor would have the C library register one at
    // first use, which ends the process when there is no memory for it. The pending releases
    // are linked through the operations themselves, so deferring one allocates nothing.
    thread_local bool releasing = false;
    thread_local Operation* pending = nullptr;
    if (!operation) return;
    if (releasing) {
        // Only the last reference is deferred: it alone destroys, and no other thread can be
        // writing the links of an operation that this thread alone holds.
        if (operation.use_count() == 1) {
            Operation* raw = operation.get();
            raw->releaseHold_ = std::move(operation);
            raw->releaseNext_ = pending;
            pending = raw;
        }
        return;  // the outer call on this thread releases it
    }
    releasing = true;
    operation.reset();
    while (pending != nullptr) {
        Operation* next = pending;
        pending = next->releaseNext_;
        next->releaseNext_ = nullptr;
        // The next link is read first and releaseHold_ emptied before the reset, because the reset
        // may destroy the object that holds them.
        std::shared_ptr<Operation> last = std::move(next->releaseHold_);
        last.reset();
    }
    releasing = false;
}

void releaseLater(std::vector<std::shared_ptr<Operation>> operations) {
    for (auto& operation : operations) releaseLater(std::move(operation));
}

namespace {

// True only for a weak_ptr with no control block, as weak_from_this gives before any shared_ptr
// owns the object; an expired weak_ptr keeps its control block and so is told apart from this
// case.
bool neverShared(const std::weak_ptr<Operation>& weak) {
    return !weak.owner_before(std::weak_ptr<Operation>{}) && !std::weak_ptr<Operation>{}.owner_before(weak);
}

/// Runs `work` on the operation behind `token` while something owns it, or while it is still in
/// its constructor (not owned yet). The call runs on a strong reference taken outside the token's
/// lock, so the operation can never be destroyed while the lock is held.
template <class Work>
void withOperation(const std::shared_ptr<OperationToken>& token, Work&& work) {
    std::shared_ptr<Operation> strong;
    {
        std::lock_guard lock(token->mutex);
        Operation* operation = token->operation;
        if (operation == nullptr) return;
        std::weak_ptr<Operation> weak = operation->weak_from_this();
        strong = weak.lock();
        if (!strong) {
            // Not owned yet: nothing can release it while its constructor runs.
            if (neverShared(weak)) work(*operation);
            return;
        }
    }
    work(*strong);
}

}  // namespace
}  // namespace detail

namespace {

// Relaxed order is enough: identifiers only need to be distinct, and fetch_add gives each caller
// its own value.
std::atomic<std::uint64_t> gNextIdentifier{1};

template <class Observers>
void runObservers(const Observers& observers, const std::shared_ptr<Operation>& operation,
                  const std::optional<Error>& error, const LogChannel& log) noexcept {
    // Every observer runs even when an earlier one throws; empty ones are skipped.
    for (const auto& observer : observers) {
        try {
            if (observer) observer(operation, error);
        } catch (...) {
            log.error("observer threw");  // makes nothing: a failure here may be one of memory
        }
    }
}

}  // namespace

Operation::Operation()
    : identifier_(gNextIdentifier.fetch_add(1, std::memory_order_relaxed)),
      token_(std::make_shared<detail::OperationToken>()),
      log_(std::function<std::string()>([this] { return description(); })) {
    // From here dependents can reach this object through the token; withOperation acts on it while
    // unowned only because nothing can release it during construction.
    token_->operation = this;
}

Operation::~Operation() {
    {
        std::lock_guard lock(token_->mutex);
        // Cleared under the token's lock so that lockToken and withOperation, which read the
        // pointer under the same lock, find null from now on.
        token_->operation = nullptr;
    }
    if (requestedCategories_) {
        detail::ExclusivityManager::shared().release(identifier_);  // never leave a category taken
    }
    // Dependencies that had not finished still hold their strong reference; handing them to
    // releaseLater keeps a long chain of dependencies from being destroyed recursively.
    for (auto& record : dependencies_) detail::releaseLater(std::move(record.strong));
}

// ---- Identity -------------------------------------------------------------------------------

std::string Operation::name() const {
    {
        std::lock_guard lock(mutex_);
        if (!name_.empty()) return name_;
    }
    // With no name set, the class name is built outside the lock.
    return className();
}

void Operation::setName(std::string name) {
    std::lock_guard lock(mutex_);
    name_ = std::move(name);
}

std::string Operation::className() const { return detail::shortTypeName(typeid(*this)); }

std::string Operation::description() const {
    std::string text = className() + " #" + std::to_string(identifier_);
    std::lock_guard lock(mutex_);
    if (!name_.empty()) {
        text += " '" + name_ + "'";
    }
    return text;
}

// ---- State ----------------------------------------------------------------------------------

Operation::State Operation::state() const {
    std::lock_guard lock(mutex_);
    // All the waiting phases, from enqueued to cancelledWaiting, report State::pending.
    switch (phase_) {
        case Phase::created: return State::created;
        case Phase::executing: return State::executing;
        case Phase::finishing: return State::finishing;
        case Phase::finished: return State::finished;
        default: return State::pending;
    }
}

bool Operation::isCancelled() const {
    std::lock_guard lock(mutex_);
    return cancelled_;
}

std::optional<Error> Operation::error() const {
    std::lock_guard lock(mutex_);
    return error_;
}

std::optional<Error> Operation::cancellationError() const {
    std::lock_guard lock(mutex_);
    return cancellationError_;
}

void Operation::setError(std::optional<Error> error) {
    std::lock_guard lock(mutex_);
    if (phase_ == Phase::finishing || phase_ == Phase::finished || cancellationError_) {
        return;  // too late, or a cancellation's error sticks
    }
    // A nullopt here clears an error written earlier.
    error_ = std::move(error);
}

void Operation::setErrorIfNone(const Error& error) {
    std::lock_guard lock(mutex_);
    // Unlike setError, any error already held stays, whether set earlier, by a cancellation or by
    // a rescue.
    if (phase_ == Phase::finishing || phase_ == Phase::finished || error_) {
        return;
    }
    error_ = error;
}

// ---- Set-up ---------------------------------------------------------------------------------

void Operation::addDependency(const std::shared_ptr<Operation>& dependency) {
    // Null and self are ignored; a repeated dependency is ignored below, matched by address.
    if (!dependency || dependency.get() == this) {
        return;
    }
    bool refused = false;
    {
        std::lock_guard lock(mutex_);
        if (phase_ != Phase::created) {
            refused = true;
        } else {
            for (const auto& record : dependencies_) {
                if (record.identity == dependency.get()) return;  // already a dependency
            }
            DependencyRecord record;
            record.identity = dependency.get();
            // The strong reference keeps the dependency alive until it finishes; the weak one lets
            // dependencies and dependencyOutcomes reach it afterwards while something else owns
            // it.
            record.strong = dependency;
            record.weak = WeakOperation<Operation>(*dependency);
            dependencies_.push_back(std::move(record));
            ++unfinishedDependencies_;
        }
    }
    if (refused) {
        log_.warning("dependency added after the operation was queued; ignored");
        return;
    }
    bool finished = false;
    bool cancelled = false;
    std::optional<Error> error;
    // Whether the dependency has finished is decided under its own lock: either this operation
    // joins its dependents_, which completeFinish takes under that lock as it sets finished, or
    // the outcome comes back here, so each finish is reported once.
    dependency->registerDependent(*this, finished, cancelled, error);
    if (finished) {
        dependencyDidFinish(dependency.get(), cancelled, error);
    }
}

void Operation::registerDependent(Operation& dependent, bool& finished, bool& cancelled, std::optional<Error>& error) {
    std::lock_guard lock(mutex_);
    if (phase_ == Phase::finished) {
        finished = true;
        cancelled = cancelled_;
        error = error_;
        return;
    }
    dependents_.emplace_back(dependent);
}

// Only dependencies still alive appear: one that finished has dropped this operation's strong
// reference and may be gone.
std::vector<std::shared_ptr<Operation>> Operation::dependencies() const {
    std::vector<WeakOperation<Operation>> weak;
    {
        std::lock_guard lock(mutex_);
        for (const auto& record : dependencies_) weak.push_back(record.weak);
    }
    std::vector<std::shared_ptr<Operation>> result;
    for (const auto& reference : weak) {
        if (auto operation = reference.lock()) result.push_back(std::move(operation));
    }
    return result;
}

// Outcomes are copied under the lock and the weak references are locked after it is released;
// operation is null for a dependency already destroyed, while its finished, cancelled and error
// fields still hold.
std::vector<Operation::DependencyOutcome> Operation::dependencyOutcomes() const {
    std::vector<std::pair<WeakOperation<Operation>, DependencyOutcome>> records;
    {
        std::lock_guard lock(mutex_);
        for (const auto& record : dependencies_) {
            DependencyOutcome outcome;
            outcome.finished = record.finished;
            outcome.cancelled = record.cancelled;
            outcome.error = record.error;
            records.emplace_back(record.weak, std::move(outcome));
        }
    }
    std::vector<DependencyOutcome> result;
    for (auto& [reference, outcome] : records) {
        outcome.operation = reference.lock();
        result.push_back(std::move(outcome));
    }
    return result;
}

void Operation::addCondition(std::shared_ptr<Condition> condition) {
    if (!condition) return;
    bool refused = false;
    {
        std::lock_guard lock(mutex_);
        // Conditions count only while the operation is not yet queued, since evaluation reads
        // conditions_ after attach.
        if (phase_ != Phase::created) {
            refused = true;
        } else {
            conditions_.push_back(std::move(condition));
        }
    }
    if (refused) log_.warning("condition added after the operation was queued; ignored");
}

void Operation::addWillFinishObserver(Observer observer) {
    bool refused = false;
    {
        std::lock_guard lock(mutex_);
        // An observer added while executing still runs; once finishing has begun the list has been
        // taken.
        if (phase_ == Phase::finishing || phase_ == Phase::finished) {
            refused = true;
        } else {
            willFinishObservers_.push_back(std::move(observer));
        }
    }
    if (refused) log_.warning("will-finish observer added while finishing; ignored");
}

// Not refused after the finish: a late observer is posted to run alone with the final error, so it
// is still told.
void Operation::addDidFinishObserver(Observer observer) {
    std::optional<Error> finalError;
    {
        std::lock_guard lock(mutex_);
        if (phase_ != Phase::finished) {
            didFinishObservers_.push_back(std::move(observer));
            return;
        }
        finalError = error_;
    }
    post([this, observer = std::move(observer), finalError] {
        runObservers(std::vector<Observer>{observer}, shared_from_this(), finalError, log_);
    });
}

// Until the cancel event has run, the observer waits in didCancelObservers_ and that event or
// completeFinish runs it; after it, the observer is posted straight away with the cancellation
// error.
void Operation::addDidCancelObserver(Observer observer) {
    std::optional<Error> cancellation;
    {
        std::lock_guard lock(mutex_);
        if (phase_ == Phase::finishing || phase_ == Phase::finished) {
            return;  // it can no longer be cancelled
        }
        if (!didCancelObserversRan_) {
            didCancelObservers_.push_back(std::move(observer));
            return;
        }
        cancellation = cancellationError_;  // cancelled already: told now, in its sequence
    }
    post([this, observer = std::move(observer), cancellation] {
        runObservers(std::vector<Observer>{observer}, shared_from_this(), cancellation, log_);
    });
}

// ---- Events ---------------------------------------------------------------------------------

bool Operation::postMade(std::function<void()> work, std::shared_ptr<DispatchQueue> target) noexcept {
    // While the destructor runs, weak_from_this is expired but not empty, so nothing is posted and
    // true is returned; during construction it is empty and the event is posted with a null owner.
    std::weak_ptr<Operation> weak = weak_from_this();
    std::shared_ptr<Operation> self = weak.lock();
    if (!self && !detail::neverShared(weak)) {
        return true;  // being destroyed: nothing may run on it any more
    }
    try {
        return events_.post(self, std::move(work), std::move(target));
    } catch (...) {
        // No worker pool could be made: nothing of this operation can run, and its events are
        // gone. Only the first event of all, on the caller's thread, can meet this.
        log_.error("no worker thread: the operation cannot run");
        return false;
    }
}

void Operation::postFirst(std::function<void()> work) { events_.postOrThrow(shared_from_this(), std::move(work)); }

// Does nothing once no shared_ptr owns the operation.
void Operation::rescueLater() noexcept {
    if (auto self = weak_from_this().lock()) events_.rescue(self);
}

// Ends an operation whose next step could not be made. It keeps any error already set, otherwise
// writes the unknown error, and acts by phase: before queueing it only marks rescued_ so
// startWaiting ends it; while waiting it withdraws what it waits for and begins finishing; while
// executing it blocks a later finish and begins one now; while finishing it completes the finish
// without the parent's hook.
void Operation::rescue() noexcept {
    enum class Step { none, finishWaiting, finishRunning, completeFinish } step = Step::none;
    bool withdrawCategories = false;
    bool withdrawSlot = false;
    std::shared_ptr<detail::QueueCore> queue;
    {
        std::lock_guard lock(mutex_);
        if (!error_) error_ = unknownErrorValue();
        switch (phase_) {
            case Phase::created:
                // Not queued yet: it ends without executing as soon as it is.
                rescued_ = true;
                break;
            case Phase::enqueued:
            case Phase::waitingForDependencies:
            case Phase::evaluatingConditions:
            case Phase::waitingForExclusivity:
            case Phase::waitingForSlot:
            case Phase::cancelledWaiting:
                // Failed, not cancelled: it ends without executing, with the error.
                rescued_ = true;
                // Only the list that the phase is waiting in is left.
                withdrawCategories = phase_ == Phase::waitingForExclusivity;
                withdrawSlot = phase_ == Phase::waitingForSlot;
                phase_ = Phase::cancelledWaiting;
                step = Step::finishWaiting;
                break;
            case Phase::executing:
                finishRequested_ = true;  // a finish that comes later is ignored
                step = Step::finishRunning;
                break;
            case Phase::finishing:
                step = Step::completeFinish;
                break;
            case Phase::finished:
                break;
        }
        queue = queue_;
    }
    log_.error("a step ran out of memory: the operation ends with an error");
    if (withdrawCategories) detail::ExclusivityManager::shared().release(identifier_);
    if (withdrawSlot && queue) queue->withdraw(this);
    switch (step) {
        case Step::finishWaiting:
        case Step::finishRunning:
            beginFinish(std::nullopt);  // with the error written above
            break;
        case Step::completeFinish:
            // Completes without waiting for a parent hook that beginFinish may have posted; when
            // that hook's completeFinish comes later it finds the phase finished and returns.
            completeFinish(error());
            break;
        case Step::none:
            break;
    }
}

// ---- Cancellation ---------------------------------------------------------------------------

void Operation::cancel(std::optional<Error> error) {
    bool finishNow = false;
    bool withdrawCategories = false;
    bool withdrawSlot = false;
    std::shared_ptr<detail::QueueCore> queue;
    {
        std::lock_guard lock(mutex_);
        if (cancelled_ || phase_ == Phase::finishing || phase_ == Phase::finished) {
            return;  // only the first cancellation counts, and none after finishing began
        }
        cancelled_ = true;
        cancellationError_ = error;
        if (error) {
            error_ = error;
        }
        switch (phase_) {
            case Phase::waitingForDependencies:
            case Phase::evaluatingConditions:
                finishNow = true;
                break;
            case Phase::waitingForExclusivity:
                finishNow = true;
                withdrawCategories = true;
                break;
            case Phase::waitingForSlot:
                finishNow = true;
                withdrawSlot = true;
                break;
            default:
                // created: finishes as soon as it is queued; enqueued: its first step sees the
                // cancellation; executing: the execute event or execute itself sees it.
                break;
        }
        if (finishNow) {
            phase_ = Phase::cancelledWaiting;
        }
        queue = queue_;
    }
    // Released outside the lock: the operation leaves the exclusivity and slot queues before it
    // finishes, so no other operation waits behind it.
    if (withdrawCategories) {
        detail::ExclusivityManager::shared().release(identifier_);
    }
    if (withdrawSlot && queue) {
        queue->withdraw(this);
    }
    // Posted before the children hear of it: a child that ends at once can finish this
    // operation, and its did-cancel observers must run before its did-finish ones.
    post([this, error] {
        std::vector<Observer> observers;
        {
            std::lock_guard lock(mutex_);
            observers = std::move(didCancelObservers_);
            // Cleared after the move so no observer can run twice; didCancelObserversRan_ makes
            // later addDidCancelObserver calls post their observer instead.
            didCancelObservers_.clear();
            didCancelObserversRan_ = true;
        }
        runObservers(observers, shared_from_this(), error, log_);
    });
    propagateCancellation(error);
    if (finishNow) {
        post([this] { finishWithoutExecuting(); });
    }
}

// A group overrides this to cancel its children; here there is nothing to tell.
void Operation::propagateCancellation(const std::optional<Error>& /*error*/) {}

// ---- The way to execute ---------------------------------------------------------------------

bool Operation::attach(const std::shared_ptr<detail::QueueCore>& queue) {
    std::lock_guard lock(mutex_);
    // An operation joins one queue at most, and only from created.
    if (phase_ != Phase::created || queue_) {
        return false;
    }
    queue_ = queue;
    phase_ = Phase::enqueued;
    return true;
}

void Operation::startWaiting() {
    bool finishNow = false;
    bool evaluate = false;
    {
        std::lock_guard lock(mutex_);
        // Only the enqueued phase goes on, so a second call does nothing.
        if (phase_ != Phase::enqueued) {
            return;
        }
        // A cancellation or rescue that came while the operation was created or enqueued only set
        // a flag; it takes effect here.
        if (cancelled_ || rescued_) {
            phase_ = Phase::cancelledWaiting;  // cancelled or failed before it was queued: no waiting
            finishNow = true;
        } else if (unfinishedDependencies_ > 0) {
            phase_ = Phase::waitingForDependencies;
        } else {
            phase_ = Phase::evaluatingConditions;
            evaluate = true;
        }
    }
    if (finishNow) {
        finishWithoutExecuting();
    } else if (evaluate) {
        evaluateConditions();
    }
}

// Each dependency lowers the count once: a record already finished is skipped. With two
// dependencies the count goes 2, 1, 0, and the second report posts evaluateConditions if this
// operation is waiting for dependencies; one not yet waiting finds the count at zero in
// startWaiting.
void Operation::dependencyDidFinish(const Operation* dependency, bool cancelled, const std::optional<Error>& error) {
    std::shared_ptr<Operation> release;
    bool proceed = false;
    {
        std::lock_guard lock(mutex_);
        for (auto& record : dependencies_) {
            if (record.identity == dependency && !record.finished) {
                record.finished = true;
                record.cancelled = cancelled;
                record.error = error;
                release = std::move(record.strong);
                record.strong.reset();
                --unfinishedDependencies_;
                break;
            }
        }
        if (phase_ == Phase::waitingForDependencies && unfinishedDependencies_ == 0) {
            phase_ = Phase::evaluatingConditions;
            proceed = true;
        }
    }
    // Released outside the lock, so the dependency's destructor, if this was its last reference,
    // never runs under this operation's mutex.
    detail::releaseLater(std::move(release));
    if (proceed) {
        post([this] { evaluateConditions(); });
    }
}

// Starts every condition at once. Each completion fills its own slot, and the one that brings
// remaining to zero passes the whole list to conditionsEvaluated, in condition order whatever
// order the completions arrived in.
void Operation::evaluateConditions() {
    std::vector<std::shared_ptr<Condition>> conditions;
    {
        std::lock_guard lock(mutex_);
        if (phase_ != Phase::evaluatingConditions) return;
        conditions = conditions_;
    }
    if (conditions.empty()) {
        conditionsEvaluated({});
        return;
    }
    struct Evaluation {
        std::mutex mutex;
        std::vector<std::optional<ConditionResult>> results;
        std::size_t remaining = 0;
    };
    auto evaluation = std::make_shared<Evaluation>();
    evaluation->results.resize(conditions.size());
    evaluation->remaining = conditions.size();
    auto self = shared_from_this();
    for (std::size_t i = 0; i < conditions.size(); ++i) {
        // One flag per condition: a completion called twice counts once, so remaining drops once
        // per condition.
        auto called = std::make_shared<std::atomic<bool>>(false);
        Condition::Completion completion = [self, evaluation, i, called](ConditionResult result) {
            if (called->exchange(true)) {
                return;  // a completion counts once
            }
            std::vector<std::optional<ConditionResult>> all;
            {
                std::lock_guard lock(evaluation->mutex);
                evaluation->results[i] = std::move(result);
                if (--evaluation->remaining != 0) return;
                all.swap(evaluation->results);  // the last completion: nothing reads them after
            }
            try {
                self->conditionsEvaluated(all);
            } catch (...) {
                // Runs on the condition's thread, outside the sequence: no memory for the next
                // step must not leave the operation waiting for good.
                self->rescueLater();
            }
        };
        try {
            // A condition may call its completion before evaluate returns, even the last one,
            // which then runs conditionsEvaluated on this thread.
            conditions[i]->evaluate(self, completion);
        } catch (...) {
            // A step that could not be made (no memory), not a condition that failed: the
            // operation ends with the framework's unknown error, and no completion counts.
            log_.error("condition threw while evaluating");
            called->store(true);
            rescueLater();
            // Later conditions are never started, so remaining cannot reach zero and
            // conditionsEvaluated never follows the rescue.
            return;
        }
    }
}

// Results are in condition order and an empty slot is skipped. A failure outranks an unsatisfied
// result: for true, false, failure(E) the operation is cancelled with E; for true, false it is
// cancelled without an error.
void Operation::conditionsEvaluated(const std::vector<std::optional<ConditionResult>>& results) {
    std::optional<Error> failure;
    bool unsatisfied = false;
    for (const auto& result : results) {
        if (!result) continue;
        if (result->isFailure()) {
            if (!failure) failure = result->error();  // the first condition in order decides
        } else if (!*result->value()) {
            unsatisfied = true;
        }
    }
    {
        std::lock_guard lock(mutex_);
        // A cancellation or rescue during evaluation has already moved the phase on: the results
        // are dropped.
        if (phase_ != Phase::evaluatingConditions) return;
    }
    if (failure) {
        cancel(failure);
    } else if (unsatisfied) {
        cancel();
    } else {
        takeCategories();
    }
}

// Collects the categories of every condition in order, duplicates included, then either asks the
// queue for a slot or asks the exclusivity manager for all categories together.
void Operation::takeCategories() {
    std::vector<std::string> categories;
    std::shared_ptr<detail::QueueCore> queue;
    {
        std::lock_guard lock(mutex_);
        if (phase_ != Phase::evaluatingConditions) return;
        for (const auto& condition : conditions_) {
            for (const auto& category : condition->mutuallyExclusiveCategories()) categories.push_back(category);
        }
        if (categories.empty()) {
            phase_ = Phase::waitingForSlot;
        } else {
            phase_ = Phase::waitingForExclusivity;
            // Set before the request, so completeFinish and the destructor release the categories
            // whether or not they were granted.
            requestedCategories_ = true;
        }
        queue = queue_;
    }
    if (categories.empty()) {
        if (queue) queue->requestSlot(shared_from_this());
        return;
    }
    WeakOperation<Operation> weak(*this);
    // When request reports the categories granted at once, categoriesGranted runs here; otherwise
    // the callback runs it later. The callback holds only a weak reference, so a pending grant
    // does not keep the operation alive.
    const bool granted = detail::ExclusivityManager::shared().request(identifier_, std::move(categories), [weak] {
        auto operation = weak.lock();
        if (!operation) return;
        try {
            operation->categoriesGranted();
        } catch (...) {
            operation->rescueLater();  // granted on the releasing operation's thread
        }
    });
    if (granted) {
        categoriesGranted();
    }
}

void Operation::categoriesGranted() {
    std::shared_ptr<detail::QueueCore> queue;
    bool stillWaiting = false;
    {
        std::lock_guard lock(mutex_);
        stillWaiting = phase_ == Phase::waitingForExclusivity;
        if (stillWaiting) {
            phase_ = Phase::waitingForSlot;
            queue = queue_;
        }
    }
    if (!stillWaiting) {
        detail::ExclusivityManager::shared().release(identifier_);  // cancelled meanwhile
        return;
    }
    if (queue) queue->requestSlot(shared_from_this());
}

// Called with a slot for this operation; returns false when it has left waitingForSlot, cancelled
// or rescued meanwhile, and so does not take the slot.
bool Operation::beginExecuting(const std::shared_ptr<DispatchQueue>& target) {
    {
        std::lock_guard lock(mutex_);
        if (phase_ != Phase::waitingForSlot) return false;
        phase_ = Phase::executing;
        // holdsSlot_ tells completeFinish to hand the slot back to the queue.
        holdsSlot_ = true;
    }
    post([this] { runExecute(); }, target);
    return true;
}

void Operation::runExecute() {
    if (isCancelled()) {
        // Cancelled before it started: it never executes. Finishing goes on off this queue.
        post([this] { finishWithoutExecuting(); });
        return;
    }
    try {
        execute();
    } catch (...) {
        log_.error("execute threw");
        // If execute had called finish before throwing, this second finish is refused and the
        // first error stands.
        finish(unknownErrorValue());
    }
}

// ---- Finishing ------------------------------------------------------------------------------

void Operation::finishWithoutExecuting() { beginFinish(std::nullopt); }

// Accepted once, and only while executing; the finish itself is posted as an event rather than run
// by the caller, which may be execute itself or any thread.
void Operation::finish(std::optional<Error> error) noexcept {
    bool accepted = false;
    {
        std::lock_guard lock(mutex_);
        if (phase_ == Phase::executing && !finishRequested_) {
            finishRequested_ = true;
            accepted = true;
        }
    }
    if (!accepted) {
        log_.warning("finish ignored: the operation is not executing or finishes already");
        return;
    }
    post([this, error = std::move(error)] { beginFinish(error); });
}

void Operation::beginFinish(std::optional<Error> error) noexcept {
    std::optional<Error> finalError;
    std::vector<Observer> observers;
    WeakOperation<GroupOperation> parentReference;
    {
        std::lock_guard lock(mutex_);
        if (phase_ == Phase::finishing || phase_ == Phase::finished) return;
        phase_ = Phase::finishing;
        // For example, setError(E1) then finish(E2) ends with E1; a cancellation's or rescue's
        // error wins the same way.
        finalError = error_ ? error_ : std::move(error);  // an error written before wins
        error_ = finalError;
        observers = std::move(willFinishObservers_);
        willFinishObservers_.clear();
        parentReference = parent_;
    }
    auto self = shared_from_this();
    runObservers(observers, self, finalError, log_);
    auto parent = parentReference.lock();
    if (!parent) {
        completeFinish(finalError);
        return;
    }
    // The parent's hook runs in the parent's own sequence; this finish resumes after it.
    const bool hooked = parent->post([parent, self, finalError] {
        parent->runChildHook(self, finalError);
        self->post([self, finalError] { self->completeFinish(finalError); });
    });
    if (!hooked) {
        completeFinish(finalError);  // the parent ends with an error of its own; this one goes on
    }
}

// Takes everything in one step under the lock, so it runs once; then, outside the lock, it
// releases the categories, returns the queue slot, reports to each dependent, runs owed did-cancel
// observers before did-finish ones, wakes waitUntilFinished and tells the parent last.
void Operation::completeFinish(const std::optional<Error>& finalError) noexcept {
    std::vector<Observer> observers;
    std::vector<WeakOperation<Operation>> dependents;
    std::vector<Observer> cancelObservers;
    std::vector<std::shared_ptr<Condition>> conditions;
    std::shared_ptr<detail::QueueCore> queue;
    WeakOperation<GroupOperation> parentReference;
    bool heldSlot = false;
    bool releaseCategories = false;
    bool cancelled = false;
    std::optional<Error> cancellation;
    {
        std::lock_guard lock(mutex_);
        if (phase_ == Phase::finished) return;  // a rescue finished it while its hook was queued
        phase_ = Phase::finished;
        observers = std::move(didFinishObservers_);
        didFinishObservers_.clear();
        cancelObservers = std::move(didCancelObservers_);
        didCancelObservers_.clear();
        conditions = std::move(conditions_);
        conditions_.clear();
        dependents = std::move(dependents_);
        dependents_.clear();
        queue = std::move(queue_);
        queue_.reset();
        heldSlot = holdsSlot_;
        holdsSlot_ = false;
        releaseCategories = requestedCategories_;
        requestedCategories_ = false;
        cancelled = cancelled_;
        if (cancelled) {
            didCancelObserversRan_ = true;
            cancellation = cancellationError_;
        }
        parentReference = parent_;
    }
    auto self = shared_from_this();
    if (releaseCategories) {
        detail::ExclusivityManager::shared().release(identifier_);
    }
    if (queue) {
        // heldSlot tells the queue whether this operation had taken one of its slots.
        queue->operationFinished(this, heldSlot);
    }
    for (const auto& dependent : dependents) {
        // Dependents already destroyed are skipped; one still in its constructor is reached
        // directly.
        detail::withOperation(dependent.token_, [&](Operation& waiting) {
            waiting.dependencyDidFinish(this, cancelled, finalError);
        });
    }
    if (cancelled) {
        // A cancellation that raced with finishing: its observers are still owed, and first.
        runObservers(cancelObservers, self, cancellation, log_);
        cancelObservers.clear();
    }
    runObservers(observers, self, finalError, log_);
    observers.clear();  // observers may hold this operation: let them go now
    {
        std::lock_guard lock(mutex_);
        // Set only after every did-finish observer has returned, so waitUntilFinished returns
        // after them.
        observersDone_ = true;
    }
    finishedCondition_.notify_all();
    if (auto parent = parentReference.lock()) {
        // childDidFinish is posted to the parent's sequence after this child's hook, so the count
        // falls only once its outcome has reached the group.
        parent->post([parent] { parent->childDidFinish(); });
    }
}

// Must not be called from a did-finish observer of this operation: those run before observersDone_
// is set.
void Operation::waitUntilFinished() const {
    std::unique_lock lock(mutex_);
    finishedCondition_.wait(lock, [this] { return observersDone_; });
}

// ---- Groups ---------------------------------------------------------------------------------

bool Operation::adoptParent(GroupOperation& parent) {
    std::lock_guard lock(mutex_);
    // A parent is adopted once, and only before the operation is queued.
    if (phase_ != Phase::created || hasParent_) {
        return false;
    }
    parent_ = WeakOperation<GroupOperation>(parent);
    hasParent_ = true;
    return true;
}

}  // namespace velkora::platform

