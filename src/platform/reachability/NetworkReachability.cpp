#include "platform/reachability/NetworkReachability.hpp"

#include "platform/dispatch/DispatchQueue.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <map>
#include <mutex>
#include <new>
#include <thread>
#include <utility>

namespace velkora::platform {

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kResolverThreads = 2;

bool systemResolves(const std::string& hostName) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_ADDRCONFIG;
    addrinfo* found = nullptr;
    errno = 0;
    const int status = getaddrinfo(hostName.c_str(), nullptr, &hints, &found);
    const int cause = errno;
    if (found) freeaddrinfo(found);
    // The resolver ran out of memory: that says nothing of the network.
    if (status == EAI_MEMORY || (status == EAI_SYSTEM && cause == ENOMEM)) throw std::bad_alloc();
    return status == 0;
}

std::string withoutBrackets(const std::string& host) {
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') return host.substr(1, host.size() - 2);
    return host;
}

std::string lowercase(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>((c >= 'A' && c <= 'Z') ? c - 'A' + 'a' : c); });
    return text;
}

bool isLoopback(const std::string& host) {
    in_addr v4{};
    if (inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
    in6_addr v6{};
    if (inet_pton(AF_INET6, host.c_str(), &v6) == 1) return IN6_IS_ADDR_LOOPBACK(&v6);
    return false;
}

bool isLocalhostName(const std::string& host) {
    auto name = lowercase(host);
    if (!name.empty() && name.back() == '.') name.pop_back();
    constexpr std::string_view suffix = ".localhost";
    return name == "localhost" ||
           (name.size() > suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0);
}

using Key = std::pair<std::uint64_t, std::string>;  // resolver id, host name

#if VELKORA_CHECK_LOCK_ORDER
std::atomic<void (*)(const std::string&)> answerHook{nullptr};
#endif

// One resolution: the job a resolver thread takes, and the answer its checks wait for.
struct Resolution {
    Resolution(Key key, NetworkReachability::Resolver resolver, Clock::time_point deadline)
        : key(std::move(key)), resolver(std::move(resolver)), deadline(deadline) {}

    const Key key;
    const NetworkReachability::Resolver resolver;
    const Clock::time_point deadline;
    std::shared_ptr<Resolution> next;  // the job after it, while queued; guarded by the pool's mutex

    std::mutex mutex;
    std::condition_variable done;
    bool finished = false;     // guarded by mutex
    bool resolved = false;     // guarded by mutex
    bool outOfMemory = false;  // the resolver could not answer for want of memory; guarded by mutex
};

// A fixed set of threads that run resolutions, shared by every reference of the process.
class ResolverPool {
public:
    static ResolverPool& shared() {
        static auto* pool = new ResolverPool();  // never destroyed: its threads may be inside a resolution at exit
        return *pool;
    }

    /// The resolution of `host`, shared with the checks of it under way; null when no thread
    /// could be started to run it. Throws std::bad_alloc, keeping nothing, without memory for it.
    std::shared_ptr<Resolution> resolve(std::uint64_t resolverId, const std::string& host,
                                        const NetworkReachability::Resolver& resolver,
                                        std::chrono::milliseconds timeLimit) {
        Key key(resolverId, host);
        std::lock_guard lock(mutex_);
        // Before anything else: threads may have become available since the last check.
        startThreadsLocked();
        if (auto it = inFlight_.find(key); it != inFlight_.end()) return it->second;
        // Nothing to run it: fail now, and keep nothing that would fail the next check.
        if (threads_ == 0) return nullptr;
        auto resolution = std::make_shared<Resolution>(key, resolver, Clock::now() + timeLimit);
        // Queueing needs no memory, and comes before sharing: a resolution in flight that no
        // thread will take would fail every later check of the host. Without memory to share
        // it, it runs unshared.
        if (last_ != nullptr) {
            last_->next = resolution;
        } else {
            first_ = resolution;
        }
        last_ = resolution.get();
        try {
            inFlight_.emplace(std::move(key), resolution);
        } catch (...) {
        }
        wake_.notify_one();
        return resolution;
    }

private:
    ResolverPool() = default;

    // Started as resolutions come, never in the constructor, so a thread that cannot start
    // leaves no thread on a pool that was not made; the next resolution tries again. Threads
    // never end, so once one runs every resolution queued is taken.
    void startThreadsLocked() noexcept {
        while (threads_ < kResolverThreads) {
            try {
                std::thread([this] { run(); }).detach();
            } catch (...) {
                return;
            }
            ++threads_;
        }
    }

    void run() {
        std::unique_lock lock(mutex_);
        for (;;) {
            wake_.wait(lock, [this] { return first_ != nullptr; });
            std::shared_ptr<Resolution> job = std::move(first_);
            first_ = std::move(job->next);
            if (first_ == nullptr) last_ = nullptr;
            lock.unlock();
            bool resolved = false;
            bool outOfMemory = false;
            try {
                resolved = job->resolver(job->key.second);
            } catch (const std::bad_alloc&) {
                outOfMemory = true;
            } catch (...) {
                resolved = false;
            }
            // Off the in-flight list before the answer is out, in one step for the checks: a
            // check that starts once the answer is given asks afresh, never shares a finished one.
            lock.lock();
            if (auto it = inFlight_.find(job->key); it != inFlight_.end() && it->second == job) {
                inFlight_.erase(it);
            }
            {
                std::lock_guard done(job->mutex);
                job->finished = true;
                job->resolved = resolved;
                job->outOfMemory = outOfMemory;
            }
            job->done.notify_all();
#if VELKORA_CHECK_LOCK_ORDER
            if (auto* hook = answerHook.load(std::memory_order_acquire)) {
                lock.unlock();
                hook(job->key.second);
                lock.lock();
            }
#endif
        }
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    // Resolutions waiting for a thread, first to last, linked through themselves.
    std::shared_ptr<Resolution> first_;
    Resolution* last_ = nullptr;
    std::map<Key, std::shared_ptr<Resolution>> inFlight_;
    int threads_ = 0;  // started, guarded by mutex_
};

std::uint64_t newResolverId() {
    static std::atomic<std::uint64_t> counter{0};
    return ++counter;
}

}  // namespace

NetworkReachability::NetworkReachability(std::string hostName, Resolver resolver, std::chrono::milliseconds timeLimit,
                                         std::uint64_t resolverId)
    : hostName_(std::move(hostName)), resolver_(std::move(resolver)), timeLimit_(timeLimit), resolverId_(resolverId) {}

std::shared_ptr<NetworkReachability> NetworkReachability::createWithName(const std::string& hostName) {
    if (hostName.empty()) return nullptr;
    // Id 0: every reference with the system's resolver shares resolutions.
    return std::make_shared<NetworkReachability>(hostName, &systemResolves, defaultTimeLimit, 0);
}

std::shared_ptr<NetworkReachability> NetworkReachability::createWithName(const std::string& hostName, Resolver resolver,
                                                                         std::chrono::milliseconds timeLimit) {
    if (hostName.empty() || !resolver) return nullptr;
    return std::make_shared<NetworkReachability>(hostName, std::move(resolver), timeLimit, newResolverId());
}

const std::shared_ptr<DispatchQueue>& NetworkReachability::queue() {
    static auto* queue = new std::shared_ptr<DispatchQueue>(std::make_shared<DispatchQueue>("Operations.Reachability"));
    return *queue;
}

bool NetworkReachability::resolvesLocally(const std::string& hostName) {
    const auto host = withoutBrackets(hostName);
    in_addr v4{};
    in6_addr v6{};
    return inet_pton(AF_INET, host.c_str(), &v4) == 1 || inet_pton(AF_INET6, host.c_str(), &v6) == 1 ||
           isLocalhostName(host);
}

bool NetworkReachability::getFlags(ReachabilityFlags& flags) const {
    if (resolvesLocally(hostName_)) {
        const auto host = withoutBrackets(hostName_);
        flags = ReachabilityFlags::reachable;
        if (isLoopback(host) || isLocalhostName(host)) flags = flags | ReachabilityFlags::isLocalAddress;
        return true;
    }
    auto resolution = ResolverPool::shared().resolve(resolverId_, hostName_, resolver_, timeLimit_);
    if (!resolution) return false;
    std::unique_lock lock(resolution->mutex);
    if (!resolution->done.wait_until(lock, resolution->deadline, [&] { return resolution->finished; })) {
        return false;
    }
    if (resolution->outOfMemory) throw std::bad_alloc();
    flags = resolution->resolved ? ReachabilityFlags::reachable : ReachabilityFlags::none;
    return true;
}

void NetworkReachability::setAnswerHookForTests([[maybe_unused]] void (*hook)(const std::string& hostName)) noexcept {
#if VELKORA_CHECK_LOCK_ORDER
    answerHook.store(hook, std::memory_order_release);
#endif
}

void NetworkReachability::checkReachable(std::function<void(bool reachable)> completion) const {
    if (!completion) return;
    queue()->async([self = shared_from_this(), completion = std::move(completion)] {
        ReachabilityFlags flags = ReachabilityFlags::none;
        bool read = false;
        try {
            read = self->getFlags(flags);
        } catch (...) {
            read = false;  // no memory for the check: not known to be reachable
        }
        completion(read && contains(flags, ReachabilityFlags::reachable));
    });
}

}  // namespace velkora::platform
