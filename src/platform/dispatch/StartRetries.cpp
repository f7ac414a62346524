#include "platform/dispatch/StartRetries.hpp"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <new>
#include <thread>

namespace velkora::platform {

namespace {

constexpr std::chrono::milliseconds kFirstPause{1};
constexpr std::chrono::milliseconds kLongestPause{256};

struct Retries {
    std::mutex mutex;
    std::condition_variable wake;
    StartRetries::Node* incoming = nullptr;  // owed since the retry thread last looked, guarded by mutex
    std::atomic<bool> running{false};        // the retry thread started; set under mutex
};

// In static storage and never destroyed: the retry thread may wait on it while the process
// exits, and owe() must not allocate.
Retries& retries() noexcept {
    alignas(Retries) static unsigned char storage[sizeof(Retries)];
    static Retries* instance = new (storage) Retries();
    return *instance;
}

}  // namespace

// The retry thread: the nodes it holds are its own list, linked through next_ and touched by no
// one else while listed, so their starts are tried without the mutex held.
struct StartRetries::Loop {
    static void run() {
        pthread_setname_np(pthread_self(), "velkora.retry");
        auto& r = retries();
        std::unique_lock lock(r.mutex);
        StartRetries::Node* owed = nullptr;
        auto pause = kFirstPause;
        for (;;) {
            if (owed == nullptr) {
                r.wake.wait(lock, [&] { return r.incoming != nullptr; });
                pause = kFirstPause;
            } else {
                // The full pause: a node owed meanwhile waits for the next round.
                const auto until = std::chrono::steady_clock::now() + pause;
                while (r.wake.wait_until(lock, until) == std::cv_status::no_timeout) {
                }
                pause = std::min(pause * 2, kLongestPause);
            }
            while (r.incoming != nullptr) {
                auto* node = r.incoming;
                r.incoming = node->next_;
                node->next_ = owed;
                owed = node;
            }
            for (StartRetries::Node** link = &owed; *link != nullptr;) {
                auto* node = *link;
                node->owedAgain_ = false;
                lock.unlock();
                const bool done = node->retryStarts();
                lock.lock();
                if (!done || node->owedAgain_) {
                    link = &node->next_;
                    continue;
                }
                *link = node->next_;
                node->next_ = nullptr;
                node->listed_ = false;
                auto keep = std::move(node->keep_);
                lock.unlock();
                keep.reset();  // may end the owner, and the node with it
                lock.lock();
            }
        }
    }

    static bool startLocked(Retries& r) noexcept {
        if (r.running.load(std::memory_order_relaxed)) return true;
        try {
            std::thread(&Loop::run).detach();
        } catch (...) {
            return false;
        }
        r.running.store(true, std::memory_order_release);
        return true;
    }

    static void owe(StartRetries::Node& node, std::shared_ptr<void>& keepAlive) noexcept {
        auto& r = retries();
        {
            std::lock_guard lock(r.mutex);
            node.owedAgain_ = true;
            if (!node.listed_) {
                node.listed_ = true;
                node.keep_ = std::move(keepAlive);
                node.next_ = r.incoming;
                r.incoming = &node;
            }
            startLocked(r);  // when it cannot start, the worker pool starts it later
        }
        r.wake.notify_one();
    }
};

void StartRetries::owe(Node& node, std::shared_ptr<void> keepAlive) noexcept { Loop::owe(node, keepAlive); }

bool StartRetries::prepare() noexcept {
    auto& r = retries();
    if (r.running.load(std::memory_order_acquire)) return true;
    std::lock_guard lock(r.mutex);
    return Loop::startLocked(r);
}

bool StartRetries::running() noexcept { return retries().running.load(std::memory_order_acquire); }

}  // namespace velkora::platform
