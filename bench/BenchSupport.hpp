#pragma once

// Shared pieces of the benchmarks: the stub services in a child process, the shopper's cart,
// a delegate that counts results, clocks, /proc readings, the nlohmann-json reference encoding
// and the raw libcurl reference client.

#include <velkora/Velkora.hpp>

#include <nlohmann/json_fwd.hpp>

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <functional>
#include <string>
#include <vector>

namespace velkora::bench {

/// One request as the stub services received it.
struct Recorded {
    int remotePort = 0;
    std::string path;
    std::int64_t arrivalNanoseconds = 0;  // steady clock, as nowNanoseconds()
    std::string body;
};

/// The stub services of tests/support running in a child process (bench_stub_server, next to
/// this executable), answering the library's four endpoints.
class StubProcess {
public:
    StubProcess();
    ~StubProcess();  // ends the services and waits for the child
    StubProcess(const StubProcess&) = delete;
    StubProcess& operator=(const StubProcess&) = delete;

    const std::string& hostPort() const noexcept { return hostPort_; }
    const std::string& caFile() const noexcept { return caFile_; }
    std::string url(const std::string& path) const { return "https://" + hostPort_ + path; }

    /// As StubServices::useForSettings: every host, the CA file and the probe URL; plus the
    /// storage directory.
    void useForSettings(const std::string& storageDirectory) const;

    void stallConnect(bool stall);
    /// Requests received so far.
    std::size_t count();
    /// Waits until `count` requests to `path` arrived; false after 60 s.
    bool waitFor(const std::string& path, std::size_t count);
    /// The requests from index `from` on, in order of arrival.
    std::vector<Recorded> requestsSince(std::size_t from);

private:
    std::string command(const std::string& line);
    std::string readLine();
    void readExactly(std::string& into, std::size_t bytes);

    pid_t child_ = -1;
    std::FILE* toChild_ = nullptr;
    std::FILE* fromChild_ = nullptr;
    std::string hostPort_;
    std::string caFile_;
};

/// Stub services that `serve(info, commands)` runs in a forked child: it writes "<port>\n<CA
/// file>\n", then any lines of its own, to `info`, closes it, and serves until `commands`
/// reaches its end. Fork before any thread exists in this process.
class ForkedServices {
public:
    /// Forks and reads the port and CA file; false when either step fails.
    bool start(const std::function<void(int info, int commands)>& serve);
    /// Ends the services and waits for the child.
    ~ForkedServices();

    const std::string& hostPort() const noexcept { return hostPort_; }
    const std::string& caFile() const noexcept { return caFile_; }
    /// The child's first line after the CA file, if any.
    const std::string& extra() const noexcept { return extra_; }

private:
    pid_t child_ = -1;
    int commands_ = -1;
    std::string hostPort_;
    std::string caFile_;
    std::string extra_;
};

/// Everything `fd` gives until its end.
std::string readAll(int fd);

/// Distinct client connections (remote ports) among `requests`.
std::size_t connectionCount(const std::vector<Recorded>& requests);

/// A fresh temporary directory, removed on destruction.
class ScratchDir {
public:
    ScratchDir();
    ~ScratchDir();
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;
    const std::string& path() const noexcept { return path_; }

private:
    std::string path_;
};

/// A cart of `itemCount` items (20 by default) and the product added to it.
VelkoraCart benchCart(int itemCount = 20);
VelkoraProduct benchProduct();
/// The configuration every benchmark uses: account "1234", a client id, traffic sources.
VelkoraConfigurations benchConfiguration();

/// Counts the results reaching the delegate.
class CountingDelegate final : public VelkoraDelegate {
public:
    void trackResult(std::shared_ptr<const VelkoraTrackResponse> with, std::optional<NSError> and_) override;
    void getIncentiveResult(std::shared_ptr<const VelkoraIncentiveResponse> with, std::optional<NSError> and_) override;

    /// Results so far (track and incentive together), and how many were errors.
    std::uint64_t results() const noexcept { return results_.load(); }
    std::uint64_t errors() const noexcept { return errors_.load(); }
    /// The text of the first error, if any.
    std::string firstError() const;
    /// Waits until `count` results arrived; false when `timeout` ran out first.
    bool waitFor(std::uint64_t count, std::chrono::milliseconds timeout = std::chrono::seconds(60));

private:
    void count(const std::optional<NSError>& error);

    std::atomic<std::uint64_t> results_{0};
    std::atomic<std::uint64_t> errors_{0};
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::string firstError_;
};

// Clocks and statistics.
std::int64_t nowNanoseconds();
double median(std::vector<double> values);

// /proc readings.
/// A field of /proc/self/status in kB ("VmRSS", "VmHWM"), or -1.
long statusKilobytes(const std::string& field);
/// Starts a new peak-RSS measurement; false when the kernel cannot reset the peak.
bool resetPeak();
struct ThreadUsage {
    int tid = 0;
    std::string name;
    double cpuSeconds = 0;     // user and system
    double systemSeconds = 0;  // in the kernel: system calls, page faults, thread switches
    long contextSwitches = 0;  // voluntary and involuntary
};
/// Every thread of this process.
std::vector<ThreadUsage> threadUsage();
/// The sums over every thread of this process.
ThreadUsage processUsage();

/// The reference encoding: each tree built anew node by node, as hand-written encoding code
/// would, and written out. Returns the bytes written, so nothing is optimised away.
std::size_t encodeOnce(const std::vector<nlohmann::json>& trees);
/// The bodies parsed, for encodeOnce.
std::vector<nlohmann::json> parseBodies(const std::vector<Recorded>& requests);

/// The reference client: libcurl's easy interface, one handle reused for every request, so one
/// connection; the CA file of the stub services; the body posted as JSON.
class RawClient {
public:
    explicit RawClient(std::string caFile);
    ~RawClient();
    RawClient(const RawClient&) = delete;
    RawClient& operator=(const RawClient&) = delete;
    /// Posts `body` to `url`; false unless the reply is a 2xx.
    bool post(const std::string& url, const std::string& body);

private:
    void* easy_ = nullptr;
    void* headers_ = nullptr;
    std::string reply_;
};

/// One row of the result table, read by scripts/bench: tab-separated after "ROW".
void printRow(const std::string& figure, const std::string& measured, const std::string& reference,
              const std::string& value, const std::string& goal, const std::string& verdict);
std::string format(const char* pattern, ...) __attribute__((format(printf, 1, 2)));

}  // namespace velkora::bench
