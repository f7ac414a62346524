#include "OperationTestSupport.hpp"

#include "platform/dispatch/CallbackExecutor.hpp"
#include "platform/dispatch/DispatchQueue.hpp"
#include "platform/operations/detail/WorkerPool.hpp"

#include <dirent.h>

#include <fstream>
#include <map>
#include <sstream>

using namespace optest;

namespace {

/// Context switches of each thread of this process whose name is in `names`, by thread id.
std::map<std::string, long> switchesOfThreadsNamed(const std::vector<std::string>& names) {
    std::map<std::string, long> result;
    DIR* tasks = opendir("/proc/self/task");
    if (tasks == nullptr) return result;
    while (dirent* entry = readdir(tasks)) {
        std::string tid = entry->d_name;
        if (tid == "." || tid == "..") continue;
        std::ifstream commFile("/proc/self/task/" + tid + "/comm");
        std::string comm;
        std::getline(commFile, comm);
        if (std::find(names.begin(), names.end(), comm) == names.end()) continue;
        std::ifstream status("/proc/self/task/" + tid + "/status");
        long switches = 0;
        for (std::string line; std::getline(status, line);) {
            if (line.rfind("voluntary_ctxt_switches:", 0) == 0 || line.rfind("nonvoluntary_ctxt_switches:", 0) == 0) {
                std::istringstream in(line.substr(line.find(':') + 1));
                long value = 0;
                in >> value;
                switches += value;
            }
        }
        result[tid + " " + comm] = switches;
    }
    closedir(tasks);
    return result;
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
    std::this_thread::sleep_for(100ms);  // let the last wake-ups settle, and the callback threads end
    auto before = switchesOfThreadsNamed(names);
    ASSERT_EQ(before.size(), detail::WorkerPool::shared().threadCount() + 3) << "threads not found by name";
    std::this_thread::sleep_for(300ms);
    auto after = switchesOfThreadsNamed(names);
    // A thread that polls would be switched in and out during the pause; a sleeping one is not.
    EXPECT_EQ(before, after);
}

}  // namespace
