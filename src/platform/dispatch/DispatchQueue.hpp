#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace velkora::platform {

/// A serial queue: work items run one at a time, in the order added, on one thread that
/// the queue owns. The thread sleeps while the queue is empty.
class DispatchQueue {
public:
    explicit DispatchQueue(std::string label);
    /// Runs what is already queued, then stops the thread. Must not be called on the queue.
    ~DispatchQueue();
    DispatchQueue(const DispatchQueue&) = delete;
    DispatchQueue& operator=(const DispatchQueue&) = delete;

    /// The library's stand-in of the main queue; created on first use, never destroyed.
    static const std::shared_ptr<DispatchQueue>& main();

    const std::string& label() const noexcept { return label_; }

    void async(std::function<void()> work);
    /// Runs `work` on the queue and waits for it. Runs it at once when called on the queue.
    void sync(const std::function<void()>& work);
    /// True when the calling thread is running a work item of this queue.
    bool isCurrent() const noexcept;
    /// The queue whose work item the calling thread runs, or null.
    static DispatchQueue* current() noexcept;

private:
    void run();

    std::string label_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> items_;
    bool stopping_ = false;
    std::thread thread_;
};

}  // namespace velkora::platform
