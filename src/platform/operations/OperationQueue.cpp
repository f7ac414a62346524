/*
 * Runs the queue's shared state, guarded by one mutex: the held map from operation to add order
 * and strong reference, the list of operations waiting for a slot, the running count, the limit,
 * suspension and admission holds. add holds an operation and posts its first event. The operation
 * later asks for a slot with requestSlot and reports its end with operationFinished. Each step
 * that may free room admits waiting operations under the lock, then launches them after releasing
 * it, because beginExecuting runs outside the mutex. OperationQueue forwards to this core.
 */
#include "platform/operations/OperationQueue.hpp"

#include "platform/dispatch/DispatchQueue.hpp"
#include "platform/operations/Operation.hpp"
#include "platform/operations/detail/QueueCore.hpp"

#include <algorithm>

namespace velkora::platform {

namespace detail {

void QueueCore::add(const std::shared_ptr<Operation>& operation) {
    // attach fails when the operation already belongs to a queue or group; nothing is then held.
    if (!operation->attach(shared_from_this())) {
        operation->log().warning("operation added to a queue twice, or while in a group; ignored");
        return;
    }
    {
        std::lock_guard lock(mutex);
        // The running counter fixes the add order that operations() sorts by.
        held.emplace(operation.get(), Held{added++, operation});
    }
    try {
        // Holds the operation weakly: an event that is never run must not keep it alive.
        operation->postFirst([weak = std::weak_ptr<Operation>(operation)] {
            if (auto self = weak.lock()) self->startWaiting();
        });
    } catch (...) {
        // Not started, so never finished: the queue must not hold it for good. The caller hears
        // of the failure and drops the operation.
        std::lock_guard lock(mutex);
        held.erase(operation.get());
        throw;
    }
}

// The one-element list lets a waiting operation be spliced into ready without allocating under the
// lock.
void QueueCore::requestSlot(const std::shared_ptr<Operation>& operation) {
    // Made before anything changes: without memory for it, the caller's step fails whole.
    Operations start{operation};
    {
        std::lock_guard lock(mutex);
        if (hasRoomLocked()) {
            ++running;
        } else {
            ready.splice(ready.end(), start);
        }
    }
    // When the operation was queued, start is empty and launch does nothing.
    launch(std::move(start));
}

// Touches only operations still waiting; an admitted or unknown one is left as is.
void QueueCore::withdraw(const Operation* operation) {
    std::lock_guard lock(mutex);
    auto found = std::find_if(ready.begin(), ready.end(), [&](const auto& waiting) { return waiting.get() == operation; });
    if (found != ready.end()) ready.erase(found);
}

void QueueCore::operationFinished(const Operation* operation, bool heldSlot) {
    // Keeps what may be the last strong reference alive until after the lock is released.
    std::shared_ptr<Operation> release;
    Operations start;
    {
        std::lock_guard lock(mutex);
        if (auto found = held.find(operation); found != held.end()) {
            release = std::move(found->second.operation);
            held.erase(found);
        }
        // Only an operation that counted in running gives its slot back and admits the next one.
        if (heldSlot) {
            --running;
            start = admitLocked();
        }
    }
    launch(std::move(start));
}

void QueueCore::setSuspended(bool value) {
    Operations start;
    {
        std::lock_guard lock(mutex);
        suspended = value;
        start = admitLocked();
    }
    launch(std::move(start));
}

void QueueCore::holdAdmission() {
    std::lock_guard lock(mutex);
    ++admissionHolds;
}

// Admission is rerun, since operations may have asked for slots during the hold.
void QueueCore::releaseAdmission() {
    Operations start;
    {
        std::lock_guard lock(mutex);
        --admissionHolds;
        start = admitLocked();
    }
    launch(std::move(start));
}

void QueueCore::setLimit(int limit) {
    Operations start;
    {
        std::lock_guard lock(mutex);
        // Any negative limit, including the default -1, means no limit.
        maxConcurrentOperationCount = limit < 0 ? kNoLimit : limit;
        start = admitLocked();
    }
    launch(std::move(start));
}

// Takes waiting operations from the front, first come first admitted; the caller holds the mutex.
QueueCore::Operations QueueCore::admitLocked() {
    Operations start;
    while (hasRoomLocked() && !ready.empty()) {
        start.splice(start.end(), ready, ready.begin());  // moves the node: allocates nothing
        ++running;
    }
    return start;
}

void QueueCore::launch(Operations operations) {
    while (!operations.empty()) {
        auto operation = std::move(operations.front());
        operations.pop_front();
        std::shared_ptr<DispatchQueue> target;
        {
            std::lock_guard lock(mutex);
            // Read for each operation, so a new underlying queue applies to the ones launched
            // after it.
            target = underlyingQueue;
        }
        // With a limit of 1, if A was cancelled while waiting, its slot returns and B is admitted
        // and launched in this same loop.
        if (!operation->beginExecuting(target)) {
            // Cancelled while it waited for the slot: give the slot to the next one.
            std::lock_guard lock(mutex);
            --running;
            operations.splice(operations.end(), admitLocked());
        }
    }
}

}  // namespace detail

// The core is shared, so operations attached to it can keep it alive after the queue is destroyed.
OperationQueue::OperationQueue() : core_(std::make_shared<detail::QueueCore>()) {}

OperationQueue::~OperationQueue() = default;

void OperationQueue::addOperation(const std::shared_ptr<Operation>& operation) {
    // A null operation is ignored.
    if (operation) core_->add(operation);
}

void OperationQueue::addOperations(const std::vector<std::shared_ptr<Operation>>& operations) {
    for (const auto& operation : operations) addOperation(operation);
}

std::shared_ptr<DispatchQueue> OperationQueue::underlyingQueue() const {
    std::lock_guard lock(core_->mutex);
    return core_->underlyingQueue;
}

void OperationQueue::setUnderlyingQueue(std::shared_ptr<DispatchQueue> queue) {
    std::lock_guard lock(core_->mutex);
    core_->underlyingQueue = std::move(queue);
}

int OperationQueue::maxConcurrentOperationCount() const {
    std::lock_guard lock(core_->mutex);
    return core_->maxConcurrentOperationCount;
}

void OperationQueue::setMaxConcurrentOperationCount(int count) { core_->setLimit(count); }

std::string OperationQueue::name() const {
    std::lock_guard lock(core_->mutex);
    return core_->name;
}

void OperationQueue::setName(std::string name) {
    std::lock_guard lock(core_->mutex);
    core_->name = std::move(name);
}

bool OperationQueue::isSuspended() const {
    std::lock_guard lock(core_->mutex);
    return core_->suspended;
}

void OperationQueue::setSuspended(bool suspended) { core_->setSuspended(suspended); }

std::size_t OperationQueue::operationCount() const {
    std::lock_guard lock(core_->mutex);
    return core_->held.size();
}

// Entries are copied under the lock, then sorted by add order outside it.
std::vector<std::shared_ptr<Operation>> OperationQueue::operations() const {
    std::vector<detail::QueueCore::Held> held;
    {
        std::lock_guard lock(core_->mutex);
        held.reserve(core_->held.size());
        for (const auto& [key, entry] : core_->held) held.push_back(entry);
    }
    std::sort(held.begin(), held.end(), [](const auto& a, const auto& b) { return a.order < b.order; });
    std::vector<std::shared_ptr<Operation>> result;
    result.reserve(held.size());
    for (auto& entry : held) result.push_back(std::move(entry.operation));
    return result;
}

// Only the snapshot taken here is cancelled; the cancels run outside the core's mutex.
void OperationQueue::cancelAllOperations() {
    core_->holdAdmission();
    for (const auto& operation : operations()) operation->cancel();
    core_->releaseAdmission();
}

}  // namespace velkora::platform
