// Running out of threads: for each scenario and each N, a fresh child process fails the N-th
// thread start (pthread_create, so libcurl's count too) from the moment it arms the failure, and
// must then end normally, report exactly once for the call (a success or an error the README
// names), run no delegate code on a library thread other than the report threads, and work
// again once threads can be started. The sweep stops at the first N past the scenario's starts.
//
// Outages: a fresh child fails every thread start for a while, then none, and makes no further
// call: what waited for a thread meanwhile must go on by itself.

#include "e2e/E2ESupport.hpp"
#include "manager/VelkoraSDKQueue.hpp"
#include "platform/dispatch/CallbackExecutor.hpp"
#include "platform/dispatch/DispatchQueue.hpp"
#include "platform/operations/Operation.hpp"
#include "platform/operations/OperationQueue.hpp"
#include "platform/operations/detail/WorkerPool.hpp"
#include "platform/reachability/NetworkReachability.hpp"
#include "support/FinishWaiter.hpp"
#include "support/Gate.hpp"
#include "support/StubSettings.hpp"
#include "support/TempDir.hpp"

#include <dlfcn.h>
#include <netdb.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>

namespace {

std::atomic<bool> gArmed{false};
std::atomic<long> gStarts{0};
std::atomic<long> gFailAt{0};
std::atomic<long> gFailFrom{0};  // every start from this one on fails; 0: none

using CreateFunction = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);

CreateFunction nextCreate() {
    // The next definition: libc's, or a sanitizer runtime's interceptor, which then sees the thread.
    static const auto next = reinterpret_cast<CreateFunction>(::dlsym(RTLD_NEXT, "pthread_create"));
    return next;
}

}  // namespace

extern "C" int pthread_create(pthread_t* thread, const pthread_attr_t* attributes, void* (*start)(void*),
                              void* argument) {
    if (gArmed.load()) {
        const long n = gStarts.fetch_add(1) + 1;
        const long from = gFailFrom.load();
        if (n == gFailAt.load() || (from > 0 && n >= from)) return EAGAIN;
    }
    return nextCreate()(thread, attributes, start, argument);
}

namespace {

using namespace std::chrono_literals;
using velkora::NSError;
using velkora::VelkoraCart;
using velkora::VelkoraPageType;
using velkora::VelkoraSDK;
using velkora::testing::StubReply;

void arm(long failAt) {
    gStarts = 0;
    gFailAt = failAt;
    gFailFrom = 0;
    gArmed = true;
}

/// Lets the next `allowed` thread starts through and fails every one after them.
void armOutage(long allowed = 0) {
    gStarts = 0;
    gFailAt = 0;
    gFailFrom = allowed + 1;
    gArmed = true;
}

long disarm() {
    gArmed = false;
    return gStarts.load();
}

std::string threadName() {
    char name[16] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    return name;
}

/// Keeps each incentive report with the thread it ran on; the first `blocking` reports wait on a gate.
class Delegate : public velkora::VelkoraDelegate {
public:
    struct Report {
        bool success = false;
        std::optional<NSError> error;
        std::string thread;
        bool onCaller = false;
    };

    explicit Delegate(std::size_t blocking = 0) : blocking_(blocking) {}

    void getIncentiveResult(std::shared_ptr<const velkora::VelkoraIncentiveResponse> with,
                            std::optional<NSError> and_) override {
        bool block = false;
        {
            std::lock_guard lock(mutex_);
            reports_.push_back(Report{with != nullptr && !and_, std::move(and_), threadName(),
                                      std::this_thread::get_id() == caller_});
            block = entered_ < blocking_;
            if (block) ++entered_;
            changed_.notify_all();
        }
        if (block) gate_.wait();
    }
    void trackResult(std::shared_ptr<const velkora::VelkoraTrackResponse>, std::optional<NSError> and_) override {
        std::lock_guard lock(mutex_);
        tracks_.push_back(and_ ? and_->domain() + " " + std::to_string(and_->code()) : "success");
    }

    bool waitFor(std::size_t count, std::chrono::milliseconds limit = 30s) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, limit, [&] { return reports_.size() >= count; });
    }
    std::vector<Report> reports() {
        std::lock_guard lock(mutex_);
        return reports_;
    }
    std::vector<std::string> tracks() {
        std::lock_guard lock(mutex_);
        return tracks_;
    }
    void open() { gate_.open(); }

private:
    const std::thread::id caller_ = std::this_thread::get_id();
    const std::size_t blocking_;
    std::size_t entered_ = 0;
    velkora::testing::Gate gate_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Report> reports_;
    std::vector<std::string> tracks_;
};

/// What a child found wrong, said to the parent through its pipe.
class Findings {
public:
    explicit Findings(int pipe) : pipe_(pipe) {}
    void fail(const std::string& what) {
        failed_ = true;
        say("FAIL " + what);
    }
    void check(bool ok, const std::string& what) {
        if (!ok) fail(what);
    }
    void say(const std::string& line) {
        const std::string text = line + "\n";
        [[maybe_unused]] auto written = ::write(pipe_, text.data(), text.size());
    }
    int exitCode() const { return failed_ ? 3 : 0; }

private:
    int pipe_;
    bool failed_ = false;
};

/// Errors the README's table names for a step that could not run.
bool namedError(const NSError& error) {
    return (error.domain() == velkora::VelkoraOperationErrorDomain && error.code() == 1) ||
           (error.domain() == velkora::NSURLErrorDomain && error.code() == -1);
}

std::string describe(const Delegate::Report& report) {
    if (report.success) return "success";
    return report.error ? report.error->domain() + " " + std::to_string(report.error->code()) : "no reply, no error";
}

/// The error of a probe host that could not be resolved, here for want of a resolver thread.
bool unreachable(const NSError& error) {
    return error.domain() == velkora::VelkoraErrorsDomain && error.code() == velkora::VelkoraErrorsConnection;
}

/// A report of the call: a success or a named error, on a report thread or the caller's.
void checkReport(Findings& findings, const Delegate::Report& report, const std::string& call,
                 bool mayBeUnreachable = false) {
    findings.check(report.success ||
                       (report.error && (namedError(*report.error) || (mayBeUnreachable && unreachable(*report.error)))),
                   call + ": reported " + describe(report));
    findings.check(report.onCaller || report.thread == "velkora.report",
                   call + ": the delegate ran on thread \"" + report.thread + "\"");
}

VelkoraCart cart() { return VelkoraCart(); }

// Facade calls never throw; a throw is a finding, not a crash of the child.
template <class Call>
bool call(Findings& findings, const std::string& name, Call&& callIt) {
    try {
        callIt();
        return true;
    } catch (const std::exception& e) {
        findings.fail(name + " threw: " + e.what());
    } catch (...) {
        findings.fail(name + " threw");
    }
    return false;
}

bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = 30s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

/// Until the shared queue's operations have run their did-finish observers, which post the
/// reports; `finishes` is made before arming, so its thread is no start of the sweep's.
bool operationsFinished(velkora::testing::FinishWaiter& finishes) {
    return finishes.waitForQueue(*velkora::VelkoraSDKQueue::sdkQueue(), std::chrono::steady_clock::now() + 30s);
}

/// Configures and waits until the remote configuration is applied.
bool configureAndWait(Findings& findings, const std::shared_ptr<Delegate>& delegate) {
    auto& manager = velkora::VelkoraManager::manager();
    const auto before = manager.remoteConfigurations();
    if (!call(findings, "configure", [&] { VelkoraSDK::configure(e2e::configuredConfiguration(), delegate); })) {
        return false;
    }
    const bool applied = waitUntil([&] { return manager.remoteConfigurations() != before; });
    findings.check(applied, "configure: the remote configuration was not applied");
    return applied;
}

/// After the failures: a getIncentive that succeeds, reported once.
void checkWorksAgain(Findings& findings, const std::shared_ptr<Delegate>& delegate, std::size_t reportsBefore) {
    if (!call(findings, "getIncentive after disarming",
              [] { VelkoraSDK::getIncentive(cart(), VelkoraPageType::homePage); })) {
        return;
    }
    if (!delegate->waitFor(reportsBefore + 1)) {
        findings.fail("getIncentive after disarming: no report");
        return;
    }
    const auto report = delegate->reports()[reportsBefore];
    findings.check(report.success, "getIncentive after disarming: reported " + describe(report));
}

int configureScenario(Findings& findings, long failAt) {
    auto delegate = std::make_shared<Delegate>();
    velkora::testing::FinishWaiter finishes;
    arm(failAt);
    call(findings, "configure", [&] { VelkoraSDK::configure(e2e::configuredConfiguration(), delegate); });
    // configure reports nothing; its fetch must end, applied or not.
    findings.check(operationsFinished(finishes), "configure: its operations never ended");
    std::this_thread::sleep_for(20ms);  // a report it posted would come now
    findings.say("starts " + std::to_string(disarm()));
    findings.check(delegate->reports().empty(), "configure: the delegate got an incentive report");
    if (configureAndWait(findings, delegate)) checkWorksAgain(findings, delegate, delegate->reports().size());
    return findings.exitCode();
}

int getIncentiveScenario(Findings& findings, long failAt) {
    auto delegate = std::make_shared<Delegate>();
    if (!configureAndWait(findings, delegate)) return findings.exitCode();
    velkora::testing::FinishWaiter finishes;
    arm(failAt);
    call(findings, "getIncentive", [] { VelkoraSDK::getIncentive(cart(), VelkoraPageType::homePage); });
    findings.check(delegate->waitFor(1), "getIncentive: no report");
    findings.check(operationsFinished(finishes), "getIncentive: its operations never ended");
    std::this_thread::sleep_for(20ms);  // a second report would come now
    findings.say("starts " + std::to_string(disarm()));
    const auto reports = delegate->reports();
    findings.check(reports.size() == 1, "getIncentive: " + std::to_string(reports.size()) + " reports");
    if (!reports.empty()) checkReport(findings, reports.front(), "getIncentive");
    checkWorksAgain(findings, delegate, reports.size());
    return findings.exitCode();
}

// Two reports hold every report thread in a slow callback; the third call's report needs a
// thread of its own, whose start may fail: it must then wait for one of the busy ones.
int busyReportThreadsScenario(Findings& findings, long failAt) {
    constexpr std::size_t kBusy = 2;
    auto delegate = std::make_shared<Delegate>(kBusy);
    if (!configureAndWait(findings, delegate)) return findings.exitCode();
    for (std::size_t i = 0; i < kBusy; ++i) {
        call(findings, "getIncentive", [] { VelkoraSDK::getIncentive(cart(), VelkoraPageType::homePage); });
        findings.check(delegate->waitFor(i + 1), "a blocking report did not arrive");
    }
    auto& executor = velkora::platform::CallbackExecutor::shared();
    findings.check(executor.threadCount() == kBusy,
                   "report threads: " + std::to_string(executor.threadCount()) + ", not " + std::to_string(kBusy));
    velkora::testing::FinishWaiter finishes;
    arm(failAt);
    call(findings, "getIncentive", [] { VelkoraSDK::getIncentive(cart(), VelkoraPageType::homePage); });
    // Its report either ran on a new thread or waits for a busy one.
    waitUntil([&] { return delegate->reports().size() > kBusy || executor.waitingCount() > 0; });
    findings.check(operationsFinished(finishes), "getIncentive: its operations never ended");
    delegate->open();
    findings.check(delegate->waitFor(kBusy + 1), "getIncentive while the report threads are busy: no report");
    std::this_thread::sleep_for(20ms);  // a second report would come now
    findings.say("starts " + std::to_string(disarm()));
    const auto reports = delegate->reports();
    findings.check(reports.size() == kBusy + 1, std::to_string(reports.size()) + " reports, not " +
                                                    std::to_string(kBusy + 1));
    for (const auto& report : reports) checkReport(findings, report, "getIncentive while busy");
    checkWorksAgain(findings, delegate, reports.size());
    return findings.exitCode();
}

// A host name that needs resolving (not an IP literal, not localhost) goes to the resolver
// threads; here a resolver of the test's own answers, so no network is needed. The check must end
// within its time limit whatever threads could start, and a later one must resolve.
int resolverScenario(Findings& findings, long failAt) {
    using velkora::platform::NetworkReachability;
    using velkora::platform::ReachabilityFlags;
    auto resolves = [](const std::string&) { return true; };
    auto check = [&] {
        velkora::platform::ReachabilityFlags flags = ReachabilityFlags::none;
        const auto reachability = NetworkReachability::createWithName("services.example", resolves, 2s);
        return reachability->getFlags(flags) && flags == ReachabilityFlags::reachable;
    };
    arm(failAt);
    call(findings, "a reachability check", check);
    findings.say("starts " + std::to_string(disarm()));
    bool reachable = false;
    call(findings, "a reachability check after disarming", [&] { reachable = check(); });
    findings.check(reachable, "a reachability check after disarming: the host did not resolve");
    return findings.exitCode();
}

/// This machine's name when the system resolves it, as a probe host that needs the resolver
/// threads but no network; null when it resolves only through the network, or not at all.
std::optional<std::string> resolvableHostName() {
    char name[256] = {};
    if (::gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') return std::nullopt;
    if (velkora::platform::NetworkReachability::resolvesLocally(name)) return std::nullopt;
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_ADDRCONFIG;
    addrinfo* found = nullptr;
    const int status = ::getaddrinfo(name, nullptr, &hints, &found);
    if (found) ::freeaddrinfo(found);
    if (status != 0) return std::nullopt;
    return std::string(name);
}

bool probeByName(Findings& findings) {
    const auto host = resolvableHostName();
    if (!host) {
        findings.fail("this machine's name does not resolve");
        return false;
    }
    auto settings = velkora::VelkoraSettings::current();
    settings.reachabilityProbeURL = "https://" + *host + "/";
    velkora::VelkoraSettings::set(settings);
    return true;
}

// The library checks its probe host before every exchange, each time with the one reference of
// the system's resolver. A check that found no resolver thread must leave nothing behind that
// fails the checks after it.
int probeHostScenario(Findings& findings, long failAt) {
    auto delegate = std::make_shared<Delegate>();
    // Configured while the probe host is "localhost", which needs no resolver thread.
    if (!configureAndWait(findings, delegate) || !probeByName(findings)) return findings.exitCode();
    velkora::testing::FinishWaiter finishes;
    arm(failAt);
    call(findings, "getIncentive", [] { VelkoraSDK::getIncentive(cart(), VelkoraPageType::homePage); });
    findings.check(delegate->waitFor(1), "getIncentive: no report");
    findings.check(operationsFinished(finishes), "getIncentive: its operations never ended");
    std::this_thread::sleep_for(20ms);  // a second report would come now
    findings.say("starts " + std::to_string(disarm()));
    const auto reports = delegate->reports();
    findings.check(reports.size() == 1, "getIncentive: " + std::to_string(reports.size()) + " reports");
    if (!reports.empty()) checkReport(findings, reports.front(), "getIncentive", true);
    checkWorksAgain(findings, delegate, reports.size());
    return findings.exitCode();
}

// One reference checked again, as the library checks its probe host. Its time limit is far past
// the sweep's patience: a check that waited for a resolution that no thread took would hang.
int sameReferenceResolverScenario(Findings& findings, long failAt) {
    using velkora::platform::NetworkReachability;
    using velkora::platform::ReachabilityFlags;
    const auto reachability =
        NetworkReachability::createWithName("services.example", [](const std::string&) { return true; }, 1h);
    auto check = [&] {
        ReachabilityFlags flags = ReachabilityFlags::none;
        return reachability->getFlags(flags) && flags == ReachabilityFlags::reachable;
    };
    arm(failAt);
    call(findings, "a reachability check", check);
    findings.say("starts " + std::to_string(disarm()));
    bool reachable = false;
    call(findings, "the same reference checked after disarming", [&] { reachable = check(); });
    findings.check(reachable, "the same reference checked after disarming: the host did not resolve");
    return findings.exitCode();
}

struct Scenario {
    const char* name;
    int (*run)(Findings&, long failAt);
    bool needsResolvableHostName = false;
};

const Scenario kScenarios[] = {
    {"configure", configureScenario},
    {"getIncentive", getIncentiveScenario},
    {"busyReportThreads", busyReportThreadsScenario},
    {"reachabilityResolver", resolverScenario},
    {"reachabilityResolverSameReference", sameReferenceResolverScenario},
    {"probeHostByName", probeHostScenario, true},
};

int threadsNamed(const std::string& name) {
    int count = 0;
    DIR* tasks = ::opendir("/proc/self/task");
    if (tasks == nullptr) return -1;
    while (dirent* entry = ::readdir(tasks)) {
        const std::string tid = entry->d_name;
        if (tid == "." || tid == "..") continue;
        std::ifstream comm("/proc/self/task/" + tid + "/comm");
        std::string text;
        std::getline(comm, text);
        count += text == name;
    }
    ::closedir(tasks);
    return count;
}

// A report made on a library thread while no thread can start waits for a report thread. Once
// threads start again it must come, with no further call to start one.
int reportOutage(Findings& findings, bool byName) {
    auto delegate = std::make_shared<Delegate>();
    if (!configureAndWait(findings, delegate)) return findings.exitCode();
    if (byName && !probeByName(findings)) return findings.exitCode();
    auto& executor = velkora::platform::CallbackExecutor::shared();
    findings.check(waitUntil([&] { return executor.threadCount() == 0; }), "report threads left from before");
    armOutage();
    call(findings, "getIncentive", [] { VelkoraSDK::getIncentive(cart(), VelkoraPageType::homePage); });
    // Until a second after the call's report is made.
    findings.check(waitUntil([&] { return executor.waitingCount() > 0 || !delegate->reports().empty(); }),
                   "getIncentive: no report was made");
    std::this_thread::sleep_for(1s);
    const auto during = delegate->reports().size();
    const auto waiting = executor.waitingCount();
    findings.say("starts " + std::to_string(disarm()));
    findings.check(during == 0 && waiting == 1, "during the outage: " + std::to_string(during) + " reports, " +
                                                    std::to_string(waiting) + " waiting for a thread");
    // No call from here on.
    if (!delegate->waitFor(1)) {
        findings.fail("no report once threads could start again");
        return findings.exitCode();
    }
    std::this_thread::sleep_for(20ms);
    const auto reports = delegate->reports();
    findings.check(reports.size() == 1, "getIncentive: " + std::to_string(reports.size()) + " reports");
    checkReport(findings, reports.front(), "getIncentive", byName);
    checkWorksAgain(findings, delegate, reports.size());
    return findings.exitCode();
}

// The worker pool made while only its first `allowed` threads could start. Without a watch
// thread, an item a worker posts must not wait behind the worker's own item; once threads start
// again the pool must get all its threads without a further post.
int poolOutage(Findings& findings, long allowed) {
    using velkora::platform::detail::WorkerPool;
    const auto outageEnds = std::chrono::steady_clock::now() + 1s;
    armOutage(allowed);
    WorkerPool* pool = nullptr;
    call(findings, "the worker pool", [&] { pool = &WorkerPool::shared(); });
    if (pool == nullptr) return findings.exitCode();
    std::mutex mutex;
    std::condition_variable changed;
    bool followUpRan = false;
    bool done = false;
    bool sawFollowUp = false;
    pool->post([&] {
        if (allowed >= 2) {
            // A worker that waits for what it posts: only another worker can take it.
            pool->post([&] {
                std::lock_guard lock(mutex);
                followUpRan = true;
                changed.notify_all();
            });
        }
        std::unique_lock lock(mutex);
        sawFollowUp = allowed < 2 || changed.wait_for(lock, 20s, [&] { return followUpRan; });
        done = true;
        changed.notify_all();
    });
    {
        std::unique_lock lock(mutex);
        findings.check(changed.wait_for(lock, 60s, [&] { return done; }), "an item posted to the pool never ran");
    }
    findings.check(sawFollowUp, "an item a worker posted waited behind the item that posted it");
    std::this_thread::sleep_until(outageEnds);
    const auto workersDuring = threadsNamed("velkora.worker");
    findings.say("starts " + std::to_string(disarm()));
    findings.check(workersDuring == allowed, "during the outage: " + std::to_string(workersDuring) + " workers");
    // No post from here on.
    const auto wanted = static_cast<int>(pool->threadCount());
    const bool whole =
        waitUntil([&] { return threadsNamed("velkora.worker") == wanted && threadsNamed("velkora.watch") == 1; });
    findings.check(whole, "once threads could start again: " + std::to_string(threadsNamed("velkora.worker")) +
                              " of " + std::to_string(wanted) + " workers, " +
                              std::to_string(threadsNamed("velkora.watch")) + " watch threads");
    return findings.exitCode();
}

// A serial queue made while no thread can start, given an item by a library thread: the item
// must run once threads start again, without a further item to start the queue's thread.
int serialQueueOutage(Findings& findings, long) {
    using velkora::platform::detail::WorkerPool;
    std::atomic<bool> warm{false};
    WorkerPool::shared().post([&] { warm = true; });
    findings.check(waitUntil([&] { return warm.load(); }), "the worker pool ran nothing");
    const auto outageEnds = std::chrono::steady_clock::now() + 1s;
    armOutage();
    auto queue = std::make_shared<velkora::platform::DispatchQueue>("test.outage");
    std::atomic<bool> given{false};
    std::atomic<bool> ran{false};
    WorkerPool::shared().post([&] {
        queue->async([&] { ran = true; });
        given = true;
    });
    findings.check(waitUntil([&] { return given.load(); }), "the worker never gave the item");
    std::this_thread::sleep_until(outageEnds);
    const bool ranDuring = ran;
    findings.say("starts " + std::to_string(disarm()));
    findings.check(!ranDuring, "during the outage: the queue's item ran");
    // No item from here on.
    findings.check(waitUntil([&] { return ran.load(); }), "the queue's item never ran once threads could start again");
    return findings.exitCode();
}

// An operation added while no worker can start is refused, and then kept alive by nothing:
// not by the queue, nor by the events it was given.
int unscheduledOperationOutage(Findings& findings, long) {
    class Plain : public velkora::platform::Operation {
    protected:
        void execute() override { finish(); }
    };
    armOutage();  // the worker pool has not been made in this child
    auto operation = std::make_shared<Plain>();
    std::weak_ptr<Plain> weak = operation;
    velkora::platform::OperationQueue queue;
    bool refused = false;
    try {
        queue.addOperation(operation);
    } catch (...) {
        refused = true;
    }
    operation.reset();
    findings.say("starts " + std::to_string(disarm()));
    findings.check(refused, "the operation was taken although no worker could start");
    findings.check(weak.expired(), "the refused operation is still alive");
    findings.check(queue.operationCount() == 0, "the queue still holds the refused operation");
    return findings.exitCode();
}

// With no report thread able to start, the app's own thread runs its report itself; the report
// may let go of the executor's last owner, and the executor must not be touched after that.
int inlineReportReleasesItsExecutor(Findings& findings, long) {
    using velkora::platform::CallbackExecutor;
    armOutage();
    auto executor = std::make_shared<CallbackExecutor>("test.inline", 4, 1s);
    CallbackExecutor& poster = *executor;
    bool ranHere = false;
    poster.post([held = std::move(executor), &ranHere, caller = std::this_thread::get_id()]() mutable {
        held.reset();
        ranHere = std::this_thread::get_id() == caller;
    });
    findings.say("starts " + std::to_string(disarm()));
    findings.check(ranHere, "the report did not run on the app's thread during the outage");
    return findings.exitCode();
}

const Scenario kOutages[] = {
    {"unscheduledOperation", unscheduledOperationOutage},
    {"reportFromALibraryThread", [](Findings& findings, long) { return reportOutage(findings, false); }},
    {"reportAfterAProbeByName", [](Findings& findings, long) { return reportOutage(findings, true); }, true},
    {"poolWithOneWorker", [](Findings& findings, long) { return poolOutage(findings, 1); }},
    {"poolWithoutItsWatch", [](Findings& findings, long) { return poolOutage(findings, 2); }},
    {"serialQueueWithoutAThread", serialQueueOutage},
    {"inlineReportReleasesItsExecutor", inlineReportReleasesItsExecutor},
};

/// The stub services, in a process of their own. The sweep's children are forked from this
/// process, which must then have no other thread: a child inherits every lock held at the fork,
/// such as one of the TLS library's that a service thread held, and would wait on it for good.
class ServicesProcess {
public:
    ServicesProcess() {
        caFile_ = velkora::testing::StubServices::caFile();  // made here, shared with the children
        int up[2];
        int down[2];
        if (::pipe(up) != 0 || ::pipe(down) != 0) return;
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(up[0]);
            ::close(down[1]);
            serve(up[1], down[0]);
        }
        ::close(up[1]);
        ::close(down[0]);
        stop_ = down[1];
        char buffer[64];
        const auto got = ::read(up[0], buffer, sizeof buffer);
        ::close(up[0]);
        if (got > 0) hostPort_.assign(buffer, static_cast<std::size_t>(got));
    }
    ~ServicesProcess() {
        if (pid_ <= 0) return;
        ::close(stop_);  // the services end when this pipe closes
        ::waitpid(pid_, nullptr, 0);
    }
    ServicesProcess(const ServicesProcess&) = delete;
    ServicesProcess& operator=(const ServicesProcess&) = delete;

    const std::string& hostPort() const { return hostPort_; }
    const std::string& caFile() const { return caFile_; }

private:
    [[noreturn]] static void serve(int ready, int stop) {
        velkora::testing::StubServices services;
        services.reply(e2e::kConnectPath, StubReply::json(200, e2e::kEngagedConnect));
        services.reply(e2e::kTrackPath, StubReply::json(200, "{}"));
        services.reply(e2e::kCollectPath, StubReply::json(200, "{}"));
        services.reply(e2e::kIncentivePath, StubReply::json(200, e2e::incentiveReply(0)));
        services.reply(e2e::kConfigPath, StubReply::json(200, R"({"trackSessionPercent":0})"));
        const auto hostPort = services.hostPort();
        [[maybe_unused]] auto written = ::write(ready, hostPort.data(), hostPort.size());
        ::close(ready);
        char byte;
        while (::read(stop, &byte, 1) > 0) {
        }
        services.stop();
        ::_exit(0);
    }

    pid_t pid_ = -1;
    int stop_ = -1;
    std::string hostPort_;
    std::string caFile_;
};

struct ChildResult {
    long failAt = 0;
    int status = 0;
    bool hung = false;
    std::string said;
    long starts = -1;
};

std::string explain(const ChildResult& result) {
    std::ostringstream text;
    if (result.failAt > 0) {
        text << "failing thread start " << result.failAt << ": ";
    } else {
        text << "every thread start failing for a while: ";
    }
    if (result.hung) {
        text << "hung (killed)";
    } else if (WIFSIGNALED(result.status)) {
        text << "killed by signal " << WTERMSIG(result.status);
    } else {
        text << "exit " << WEXITSTATUS(result.status);
    }
    return text.str() + "\n" + result.said;
}

/// Runs the children for failAt = first .. first+count-1 at once, each with its own storage.
std::vector<ChildResult> runBatch(const Scenario& scenario, long first, long count, const ServicesProcess& services,
                                  const std::string& storage) {
    struct Running {
        pid_t pid;
        int pipe;
        ChildResult result;
        bool ended = false;
    };
    std::vector<Running> running;
    for (long failAt = first; failAt < first + count; ++failAt) {
        int ends[2];
        if (::pipe(ends) != 0) break;
        const pid_t pid = ::fork();
        if (pid == 0) {
            ::close(ends[0]);
            velkora::testing::useStubServicesSettings(services.hostPort(), services.caFile(),
                                                      storage + "/" + std::to_string(failAt));
            Findings findings(ends[1]);
            ::_exit(scenario.run(findings, failAt));
        }
        ::close(ends[1]);
        if (pid < 0) {
            ::close(ends[0]);
            break;
        }
        running.push_back(Running{pid, ends[0], ChildResult{failAt}});
    }
    const auto deadline = std::chrono::steady_clock::now() + 90s;
    for (;;) {
        bool all = true;
        for (auto& child : running) {
            if (child.ended) continue;
            char buffer[4096];
            pollfd fd{child.pipe, POLLIN, 0};
            while (::poll(&fd, 1, 0) > 0) {
                const auto got = ::read(child.pipe, buffer, sizeof buffer);
                if (got <= 0) break;
                child.result.said.append(buffer, static_cast<std::size_t>(got));
            }
            if (::waitpid(child.pid, &child.result.status, WNOHANG) == child.pid) {
                child.ended = true;
                while (true) {
                    const auto got = ::read(child.pipe, buffer, sizeof buffer);
                    if (got <= 0) break;
                    child.result.said.append(buffer, static_cast<std::size_t>(got));
                }
                ::close(child.pipe);
                continue;
            }
            all = false;
            if (std::chrono::steady_clock::now() > deadline) {
                ::kill(child.pid, SIGKILL);
                ::waitpid(child.pid, &child.result.status, 0);
                ::close(child.pipe);
                child.result.hung = true;
                child.ended = true;
            }
        }
        if (all) break;
        std::this_thread::sleep_for(5ms);
    }
    std::vector<ChildResult> results;
    for (auto& child : running) {
        const auto at = child.result.said.find("starts ");
        if (at != std::string::npos) child.result.starts = std::stol(child.result.said.substr(at + 7));
        results.push_back(std::move(child.result));
    }
    return results;
}

class ThreadStartSweep : public ::testing::TestWithParam<Scenario> {};

TEST_P(ThreadStartSweep, EveryFailedThreadStartEndsCleanlyAndTheCallWorksAgain) {
    if (GetParam().needsResolvableHostName && !resolvableHostName()) {
        GTEST_SKIP() << "this machine's name does not resolve without the network";
    }
    // The library is first used in the children; this process starts no thread.
    const ServicesProcess services;
    ASSERT_FALSE(services.hostPort().empty()) << "the stub services did not start";
    velkora::testing::TempDir storage;
    constexpr long kBatch = 8;
    long passedStarts = -1;
    long failAt = 1;
    for (bool more = true; more && failAt < 400; failAt += kBatch) {
        for (const auto& result : runBatch(GetParam(), failAt, kBatch, services, storage.str())) {
            const bool ended = !result.hung && WIFEXITED(result.status) && WEXITSTATUS(result.status) == 0;
            EXPECT_TRUE(ended) << GetParam().name << ", " << explain(result);
            if (result.starts >= 0) passedStarts = std::max(passedStarts, result.starts);
            // The scenario started fewer threads than this N: nothing failed, so the sweep is done.
            if (result.starts >= 0 && result.starts < result.failAt) more = false;
        }
        if (::testing::Test::HasFailure()) break;
    }
    EXPECT_GT(passedStarts, 0) << "the scenario started no thread";
    RecordProperty("thread_starts", std::to_string(passedStarts));
    std::printf("[ sweep    ] %s: %ld thread starts, each failed in turn\n", GetParam().name, passedStarts);
}

INSTANTIATE_TEST_SUITE_P(Scenarios, ThreadStartSweep, ::testing::ValuesIn(kScenarios),
                         [](const auto& info) { return std::string(info.param.name); });

class ThreadStartOutage : public ::testing::TestWithParam<Scenario> {};

TEST_P(ThreadStartOutage, WhatWaitedForAThreadGoesOnOnceThreadsStartAgain) {
    if (GetParam().needsResolvableHostName && !resolvableHostName()) {
        GTEST_SKIP() << "this machine's name does not resolve without the network";
    }
    const ServicesProcess services;
    ASSERT_FALSE(services.hostPort().empty()) << "the stub services did not start";
    velkora::testing::TempDir storage;
    for (const auto& result : runBatch(GetParam(), 0, 1, services, storage.str())) {
        const bool ended = !result.hung && WIFEXITED(result.status) && WEXITSTATUS(result.status) == 0;
        EXPECT_TRUE(ended) << GetParam().name << ", " << explain(result);
        EXPECT_GT(result.starts, 0) << "no thread start failed";
    }
}

INSTANTIATE_TEST_SUITE_P(Outages, ThreadStartOutage, ::testing::ValuesIn(kOutages),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
