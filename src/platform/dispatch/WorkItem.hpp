#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <utility>

namespace velkora::platform {

class DispatchQueue;

/// Work that a queue holds by linking it in place: queueing it and taking it allocate nothing,
/// so what must still happen when memory has run out (an operation's end, a failure's report)
/// can be queued then. An item is in at most one queue at a time.
class WorkItem {
public:
    /// Runs the work, once the queue has let go of the item: it may be queued again from here,
    /// or destroyed.
    virtual void perform() noexcept = 0;
    /// The item will never run (its queue went away): lets go of what it holds.
    virtual void discard() noexcept {}

protected:
    WorkItem() = default;
    ~WorkItem() = default;
    WorkItem(const WorkItem&) = delete;
    WorkItem& operator=(const WorkItem&) = delete;

private:
    friend class WorkList;
    WorkItem* next_ = nullptr;
};

/// First in, first out, linked through the items themselves.
class WorkList {
public:
    WorkList() = default;
    WorkList(const WorkList&) = delete;
    WorkList& operator=(const WorkList&) = delete;

    bool empty() const noexcept { return head_ == nullptr; }
    std::size_t size() const noexcept { return size_; }

    void push(WorkItem& item) noexcept {
        item.next_ = nullptr;
        if (tail_ != nullptr) {
            tail_->next_ = &item;
        } else {
            head_ = &item;
        }
        tail_ = &item;
        ++size_;
    }

    /// The first item, unlinked; null when empty.
    WorkItem* pop() noexcept {
        WorkItem* item = head_;
        if (item == nullptr) return nullptr;
        head_ = item->next_;
        if (head_ == nullptr) tail_ = nullptr;
        item->next_ = nullptr;
        --size_;
        return item;
    }

    /// Discards every item left.
    void discardAll() noexcept {
        while (WorkItem* item = pop()) item->discard();
    }

private:
    WorkItem* head_ = nullptr;
    WorkItem* tail_ = nullptr;
    std::size_t size_ = 0;
};

/// A function as a work item of its own, made on the heap and freed once run or discarded.
class FunctionItem final : public WorkItem {
public:
    /// Throws std::bad_alloc, before anything is queued, when there is no memory for it.
    static WorkItem& make(std::function<void()> work) { return *new FunctionItem(std::move(work)); }

    void perform() noexcept override {
        try {
            work_();
        } catch (...) {
            // Work items report their own failures; one that escapes must not stop the thread.
        }
        delete this;  // the captures go now, before the thread takes its next item
    }
    void discard() noexcept override { delete this; }

private:
    explicit FunctionItem(std::function<void()> work) : work_(std::move(work)) {}
    ~FunctionItem() = default;

    std::function<void()> work_;
};

/// A completion with the value it will be handed and the queue it runs on, made before it is
/// needed: filling in the value and queueing the item then allocate nothing, so the completion
/// still hears when memory has run out. Freed once run or discarded.
template <class Value, class Completion>
class CompletionItem final : public WorkItem {
public:
    CompletionItem(std::shared_ptr<DispatchQueue> on, Completion completion)
        : queue(std::move(on)), completion_(std::move(completion)) {}

    std::shared_ptr<DispatchQueue> queue;
    Value value;

    void perform() noexcept override {
        try {
            completion_(std::move(value));
        } catch (...) {
            // The completion handles its own failures; one that escapes must not stop the queue.
        }
        delete this;
    }
    void discard() noexcept override { delete this; }

private:
    ~CompletionItem() = default;

    Completion completion_;
};

}  // namespace velkora::platform
