// Peak memory of one 20 MB reply held in memory: a data request, and the same reply through
// the data operation up to its payload. Ideally the process's peak resident size grows by
// about the body's size; every extra copy of the body adds its size again.
//
// Then the worst single reply under the default settings: hostile incentive replies (deep,
// flat, many objects, white space, an ignored member), each as large as the default reply cap
// allows and gzipped on the wire, fetched and decoded as the incentive exchange does. Each
// runs in a fresh process, so no heap left by an earlier one hides its cost.
//
// Prints figures and "ROW" lines for scripts/bench's table; asserts nothing about time.
//
// The HTTPS service runs in a child process, so its copy of the body never counts here.

#include "network/VelkoraHTTPDataProcedure.hpp"
#include "network/VelkoraURLTaskInformationData.hpp"
#include "network/VelkoraUrls.hpp"
#include "platform/dispatch/DispatchQueue.hpp"
#include "platform/http/Request.hpp"
#include "platform/http/Session.hpp"
#include "platform/operations/Operations.hpp"
#include "BenchSupport.hpp"
#include "support/Compression.hpp"
#include "support/IncentiveExchange.hpp"
#include "support/StubServices.hpp"

#include "support/LargeBodies.hpp"

#include <velkora/VelkoraSettings.hpp>

#include <nlohmann/json.hpp>

#include <malloc.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <fstream>
#include <future>
#include <thread>
#include <string>
#include <vector>

namespace {

using velkora::testing::exactly;
using velkora::testing::kIncentiveReplyMembers;

using namespace velkora;
using bench::resetPeak;
using bench::statusKilobytes;

constexpr std::size_t kBodySize = 20u * 1000 * 1000;
constexpr const char* kPath = "/velkora/v1/config";  // the remote-configuration endpoint's path
constexpr const char* kWarmUpPath = "/warm-up";

struct Measurement {
    long baseKilobytes = 0;
    long peakKilobytes = 0;
    bool peakReset = false;
    double growthMB() const { return (peakKilobytes - baseKilobytes) / 1024.0; }
};

template <class Work>
Measurement measure(Work&& work) {
    Measurement m;
    m.peakReset = resetPeak();
    m.baseKilobytes = statusKilobytes("VmRSS");
    work();
    m.peakKilobytes = statusKilobytes("VmHWM");
    return m;
}

void report(const char* what, const Measurement& m, const std::string& outcome) {
    const double bodyMB = kBodySize / (1024.0 * 1024.0);
    std::printf("%-40s peak RSS growth %7.1f MB = %4.2fx the body (base %6.1f MB)%s  %s\n", what, m.growthMB(),
                m.growthMB() / bodyMB, m.baseKilobytes / 1024.0,
                m.peakReset ? "" : " [peak not reset: includes earlier phases]", outcome.c_str());
}

std::string outcomeText(const std::optional<platform::Error>& error) {
    return error ? "error: " + error->bridged().localizedDescription() : "ok";
}

[[noreturn]] void serve(int reply, int commands) {
    {
        testing::StubServices services;
        services.reply(kPath, testing::StubReply::text(200, std::string(kBodySize, 'v'), "application/octet-stream"));
        services.reply(kWarmUpPath, testing::StubReply::text(200, "warm", "text/plain"));
        const std::string info = std::to_string(services.port()) + "\n" + testing::StubServices::caFile() + "\n";
        if (::write(reply, info.data(), info.size()) < 0) std::_Exit(1);
        ::close(reply);
        char byte;
        while (::read(commands, &byte, 1) > 0) {
        }
    }
    std::exit(0);
}


// MARK: the worst reply under the default settings

struct HostileCase {
    const char* name;
    std::function<std::string(std::size_t)> body;  // of the given size
};

std::vector<HostileCase> hostileCases() {
    const std::string reply = kIncentiveReplyMembers;
    return {
        {"deep arrays [[[...]]]",
         [](std::size_t n) { return std::string(n / 2, '[') + std::string(n - n / 2, ']'); }},
        {"deep objects {\"a\":{\"a\":...}}",
         [](std::size_t n) {
             const std::size_t levels = (n - 1) / 6;
             std::string body;
             body.reserve(n);
             for (std::size_t i = 0; i < levels; ++i) body += "{\"a\":";
             body += '0';
             body.append(n - body.size() - levels, ' ');
             return body + std::string(levels, '}');
         }},
        {"flat [0,0,...]", [](std::size_t n) { return exactly(n, "[0", ",0", "]"); }},
        {"many objects [{},{},...]", [](std::size_t n) { return exactly(n, "[{}", ",{}", "]"); }},
        {"many members [{\"a\":0},...]", [](std::size_t n) { return exactly(n, "[{\"a\":0}", ",{\"a\":0}", "]"); }},
        {"many strings [\"\",...]", [](std::size_t n) { return exactly(n, "[\"\"", ",\"\"", "]"); }},
        {"white space", [](std::size_t n) { return std::string(n, ' '); }},
        {"valid reply, ignored member [0,0,...]",
         [reply](std::size_t n) { return exactly(n, "{" + reply + ", \"x\": [0", ",0", "]}"); }},
        {"valid reply, ignored member [{},...]",
         [reply](std::size_t n) { return exactly(n, "{" + reply + ", \"x\": [{}", ",{}", "]}"); }},
        {"valid reply, ignored long text",
         [reply](std::size_t n) { return exactly(n, "{" + reply + ", \"x\": \"", "x", "\"}"); }},
    };
}

// The services of one case: the first incentive request gets a valid reply (the warm-up), every
// later one the hostile body, gzipped.
[[noreturn]] void serveHostile(const HostileCase& hostile, std::size_t size, int reply, int commands) {
    {
        const std::string wire = testing::gzipCompressed(hostile.body(size));
        testing::StubServices services;
        auto served = std::make_shared<std::atomic<int>>(0);
        services.replyWith("/getIncentiveV1", [served, wire](const testing::StubRequest&) {
            if ((*served)++ == 0) return testing::StubReply::json(200, std::string("{") + kIncentiveReplyMembers + "}");
            return testing::StubReply::encoded(200, wire, "gzip");
        });
        const std::string info = std::to_string(services.port()) + "\n" + testing::StubServices::caFile() + "\n" +
                                 std::to_string(wire.size()) + "\n";
        if (::write(reply, info.data(), info.size()) < 0) std::_Exit(1);
        ::close(reply);
        char byte;
        while (::read(commands, &byte, 1) > 0) {
        }
    }
    std::exit(0);
}

// One incentive exchange as the library makes it; the outcome in words.
std::string incentiveExchange(const std::shared_ptr<platform::Session>& session,
                              const std::shared_ptr<platform::DispatchQueue>& queue) {
    const auto exchange = testing::runIncentiveExchange(session, queue);
    if (exchange.decoded) return "ok, decoded";
    return exchange.error ? outcomeText(exchange.error) : "no output";
}

// The measured process of one case: peak growth in kB and the outcome, on `result`.
[[noreturn]] void measureHostile(const std::string& hostPort, const std::string& caFile, int result) {
    char folder[] = "/tmp/velkora-bench-reply-XXXXXX";
    if (::mkdtemp(folder) == nullptr) std::_Exit(1);
    auto settings = VelkoraSettings::current();  // the defaults but for where the services are
    settings.caFile = caFile;
    settings.defaultServer = hostPort;
    settings.storageDirectory = folder;
    VelkoraSettings::set(settings);
    auto session = std::make_shared<platform::Session>();
    auto queue = std::make_shared<platform::DispatchQueue>("bench.hostile");
    const std::string warm = incentiveExchange(session, queue);  // TLS, threads, the decoder's code
    malloc_trim(0);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    std::string outcome;
    const auto m = measure([&] { outcome = incentiveExchange(session, queue); });
    const std::string line = std::to_string(m.peakKilobytes - m.baseKilobytes) + " " + (m.peakReset ? "1" : "0") +
                             " " + outcome + (warm == "ok, decoded" ? "" : " [warm-up: " + warm + "]") + "\n";
    if (::write(result, line.data(), line.size()) < 0) std::_Exit(1);
    ::rmdir(folder);
    std::_Exit(0);
}

// Runs every hostile case, each with services and a measured process of its own. Called while
// this process has no thread but its first, so forking is safe.
void hostileReplies() {
    const std::size_t cap = VelkoraSettings().maximumReplyBytes;
    std::printf("hostile incentive replies of %zu bytes (the default reply cap), gzipped on the wire:\n", cap);
    double worstMB = -1;
    std::string worstName;
    for (const auto& hostile : hostileCases()) {
        bench::ForkedServices services;
        if (!services.start([&](int info, int commands) { serveHostile(hostile, cap, info, commands); })) std::exit(1);
        int resultPipe[2];
        if (::pipe(resultPipe) != 0) std::exit(1);
        const pid_t measured = ::fork();
        if (measured < 0) std::exit(1);
        if (measured == 0) {
            ::close(resultPipe[0]);
            measureHostile(services.hostPort(), services.caFile(), resultPipe[1]);
        }
        ::close(resultPipe[1]);
        const std::string result = bench::readAll(resultPipe[0]);
        ::close(resultPipe[0]);
        int status = 0;
        ::waitpid(measured, &status, 0);
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || result.empty()) {
            std::printf("  %-40s the measured process failed (status %d)\n", hostile.name, status);
            continue;
        }
        const auto space = result.find(' ');
        const double growthMB = std::stol(result.substr(0, space)) / 1024.0;
        const bool peakReset = result.compare(space + 1, 1, "1") == 0;
        const std::string outcome = result.substr(space + 3, result.size() - space - 4);
        std::printf("  %-40s %7s bytes on the wire: peak RSS growth %7.1f MB%s  %s\n", hostile.name,
                    services.extra().c_str(), growthMB, peakReset ? "" : " [peak not reset]", outcome.c_str());
        if (growthMB > worstMB) {
            worstMB = growthMB;
            worstName = hostile.name;
        }
    }
    std::printf("ROW\treply memory: worst single reply, default settings\t%.1f MB peak above idle\t%s\t-\t<= 64 MB\t%s\n",
                worstMB, worstName.c_str(), worstMB >= 0 && worstMB <= 64 ? "met" : "NOT MET");
    std::fflush(stdout);
}

}  // namespace

int main() {
    // Every large block is mapped and unmapped on its own, so freed copies never stay resident
    // and hide or inflate the next measurement.
    mallopt(M_MMAP_THRESHOLD, 256 * 1024);
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    hostileReplies();  // first: it forks, which needs a process without threads
    bench::ForkedServices services;  // before any thread exists in this process
    if (!services.start(serve)) return 1;
    const std::string hostPort = services.hostPort();
    const std::string caFile = services.caFile();

    auto settings = VelkoraSettings::current();
    settings.caFile = caFile;
    settings.tolvermark = hostPort;
    settings.requestTimeLimitSeconds = 600;
    settings.maximumReplyBytes = 32u * 1024 * 1024;  // above the default, which refuses this body
    VelkoraSettings::set(settings);

    auto session = std::make_shared<platform::Session>();
    auto queue = std::make_shared<platform::DispatchQueue>("bench.reply");
    const platform::URLString url("https://" + hostPort + kPath);
    const platform::URLString warmUp("https://" + hostPort + kWarmUpPath);
    std::printf("body: %.1f MB over HTTPS on loopback\n", kBodySize / (1024.0 * 1024.0));

    {  // warm up: TLS, the network thread and the queues exist before anything is measured
        std::promise<void> done;
        session->request(warmUp)->response(queue, [&](const platform::DataResponse&) { done.set_value(); });
        done.get_future().wait();
    }

    std::string outcome;
    auto request = measure([&] {
        // The completion copies nothing: only what the request itself holds counts.
        std::promise<std::string> done;
        session->request(url)->response(queue, [&](const platform::DataResponse& r) {
            done.set_value(outcomeText(r.error) + ", " + std::to_string(r.data ? r.data->size() : 0) + " bytes");
        });
        outcome = done.get_future().get();
    });
    report("data request", request, outcome);

    std::shared_ptr<VelkoraHTTPDataProcedure> op;
    auto operation = measure([&] {
        auto task = std::make_shared<VelkoraURLTaskInformationData>(
            VelkoraUrls::APIDestanations::Urls(VelkoraUrls::APIDestanations::Urls::Case::remoteConfigurations),
            platform::HTTPMethod::post, std::nullopt, std::nullopt, nullptr, queue);
        op = std::make_shared<VelkoraHTTPDataProcedure>(task, session);
        std::promise<void> done;
        op->addDidFinishObserver([&](const auto&, const auto&) { done.set_value(); });
        static auto* operations = new platform::OperationQueue();
        operations->addOperation(op);
        done.get_future().wait();
    });
    {  // read after the measurement: reading the output copies it
        const auto output = op->output();
        if (output.isReady() && output.value()->isSuccess()) {
            const auto& payload = output.value()->value()->payload;
            outcome = "ok, payload " + std::to_string(payload ? payload->size() : 0) + " bytes";
        } else {
            outcome = output.isReady() ? outcomeText(output.value()->error()) : "no output";
        }
    }
    report("data operation, up to its payload", operation, outcome);

    std::printf("ROW\treply memory: one 20 MB reply held in memory\t%.2fx the body (operation)\t%.2fx (request)\t-\t-\t-\n",
                operation.growthMB() / (kBodySize / (1024.0 * 1024.0)),
                request.growthMB() / (kBodySize / (1024.0 * 1024.0)));

    return 0;
}
