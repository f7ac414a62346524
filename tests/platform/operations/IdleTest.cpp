#include "OperationTestSupport.hpp"

#include "platform/dispatch/CallbackExecutor.hpp"
#include "platform/dispatch/DispatchQueue.hpp"
#include "platform/operations/detail/WorkerPool.hpp"

#include <dirent.h>
#include <sys/syscall.h>

#include <fstream>
#include <map>
#include <sstream>

using namespace optest;

namespace {

struct Task {
    std::string name;
    long switches = 0;  // context switches
    bool asleep = false;  // in a wait without a time limit: only another thread wakes it
};

/// Whether the thread is blocked in a futex wait without a timeout (what an untimed wait on a
/// condition variable comes down to), from its system call: number, arguments, stack, address.
bool waitsWithoutTimeLimit(const std::string& tid) {
    std::ifstream file("/proc/self/task/" + tid + "/syscall");
    long number = -1;
    std::string address, operation, value, timeout;
    file >> number >> address >> operation >> value >> timeout;
    return file && number == SYS_futex && timeout == "0x0";
}

/// Each thread of this process whose name is in `names`, by "tid name".
std::map<std::string, Task> threadsNamed(const std::vector<std::string>& names) {
    std::map<std::string, Task> result;
    DIR* tasks = opendir("/proc/self/task");
    if (tasks == nullptr) return result;
    while (dirent* entry = readdir(tasks)) {
        std::string tid = entry->d_name;
        if (tid == "." || tid == "..") continue;
        std::ifstream commFile("/proc/self/task/" + tid + "/comm");
        std::string comm;
        std::getline(commFile, comm);
        if (std::find(names.begin(), names.end(), comm) == names.end()) continue;
        Task task{comm};
        task.asleep = waitsWithoutTimeLimit(tid);
        std::ifstream status("/proc/self/task/" + tid + "/status");
        for (std::string line; std::getline(status, line);) {
            if (line.rfind("voluntary_ctxt_switches:", 0) == 0 || line.rfind("nonvoluntary_ctxt_switches:", 0) == 0) {
                std::istringstream in(line.substr(line.find(':') + 1));
                long value = 0;
                in >> value;
                task.switches += value;
            }
        }
        result[tid + " " + comm] = task;
    }
    closedir(tasks);
    return result;
}

/// Context switches of each thread of this process whose name is in `names`, by "tid name".
std::map<std::string, long> switchesOfThreadsNamed(const std::vector<std::string>& names) {
    std::map<std::string, long> result;
    for (const auto& [key, task] : threadsNamed(names)) result[key] = task.switches;
    return result;
}

/// "tid name: switches, asleep or awake; ..." of the threads.
std::string described(const std::map<std::string, Task>& tasks) {
    std::string text;
    for (const auto& [key, task] : tasks) {
        text += key + ": " + std::to_string(task.switches) + (task.asleep ? " asleep; " : " awake; ");
    }
    return text;
}

TEST(Idle, TheFrameworksThreadsSleepWhenThereIsNoWork) {
    // Wake everything once: the workers, an operation queue on a dispatch queue, a dispatch queue.
    auto dispatch = std::make_shared<DispatchQueue>("test.idle.queue");
    OperationQueue queue;
    queue.setUnderlyingQueue(dispatch);
    std::vector<std::shared_ptr<Operation>> operations;
    for (int i = 0; i < 50; ++i) operations.push_back(BlockOperation::make([] {}));
    queue.addOperations(operations);
    for (auto& operation : operations) operation->waitUntilFinished();
    operations.clear();
    // Callbacks that block for a while, as an app's may, each on a thread of its own.
    CallbackExecutor callbacks("test.idle.cb", 64, 100ms);
    std::atomic<int> called{0};
    for (int i = 0; i < 6; ++i) {
        callbacks.post([&] {
            std::this_thread::sleep_for(50ms);
            ++called;
        });
    }
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while ((called < 6 || callbacks.threadCount() > 0) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(5ms);
    }
    ASSERT_EQ(called, 6);
    ASSERT_EQ(callbacks.threadCount(), 0u) << "idle callback threads must leave";

    const std::vector<std::string> names = {"velkora.worker", "velkora.watch", "velkora.retry", "test.idle.queue",
                                            "test.idle.cb"};
    // The executor stops counting a callback thread just before it exits, and the other threads
    // go to sleep after their last item: wait until the callback threads are gone from the
    // process and every other one sleeps in a wait without a time limit.
    const std::map<std::string, std::size_t> expected = {{"velkora.worker", detail::WorkerPool::shared().threadCount()},
                                                         {"velkora.watch", 1},
                                                         {"velkora.retry", 1},
                                                         {"test.idle.queue", 1},
                                                         {"test.idle.cb", 0}};
    std::map<std::string, Task> settled;
    const bool asleep = eventually([&] {
        settled = threadsNamed(names);
        std::map<std::string, std::size_t> found;
        for (const auto& name : names) found[name] = 0;
        bool allAsleep = true;
        for (const auto& [key, task] : settled) {
            ++found[task.name];
            allAsleep = allAsleep && task.asleep;
        }
        return found == expected && allAsleep;
    });
    std::map<std::string, long> before;
    for (const auto& [key, task] : settled) before[key] = task.switches;
    ASSERT_EQ(before.size(), detail::WorkerPool::shared().threadCount() + 3) << "threads not found by name: " << described(settled);
    ASSERT_TRUE(asleep) << "the threads never all slept without a time limit: " << described(settled);
    std::this_thread::sleep_for(300ms);
    auto after = switchesOfThreadsNamed(names);
    // A thread that polls would be switched in and out during the pause; a sleeping one is not.
    EXPECT_EQ(before, after);
}

}  // namespace
