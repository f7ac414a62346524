// Peak memory of one 20 MB reply held in memory: a data request, and the same reply through
// the data operation up to its payload. Ideally the process's peak resident size grows by
// about the body's size; every extra copy of the body adds its size again. Prints figures and
// a "ROW" line for scripts/bench's table; asserts nothing about time.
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
#include "support/StubServices.hpp"

#include <velkora/VelkoraSettings.hpp>

#include <nlohmann/json.hpp>

#include <malloc.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <string>

namespace {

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

}  // namespace

int main() {
    // Every large block is mapped and unmapped on its own, so freed copies never stay resident
    // and hide or inflate the next measurement.
    mallopt(M_MMAP_THRESHOLD, 256 * 1024);
    int replyPipe[2];
    int commandPipe[2];
    if (::pipe(replyPipe) != 0 || ::pipe(commandPipe) != 0) return 1;
    const pid_t child = ::fork();  // before any thread exists in this process
    if (child < 0) return 1;
    if (child == 0) {
        ::close(replyPipe[0]);
        ::close(commandPipe[1]);
        serve(replyPipe[1], commandPipe[0]);
    }
    ::close(replyPipe[1]);
    ::close(commandPipe[0]);
    std::string info;
    char chunk[512];
    for (ssize_t n; (n = ::read(replyPipe[0], chunk, sizeof chunk)) > 0;) info.append(chunk, static_cast<std::size_t>(n));
    const auto newline = info.find('\n');
    if (newline == std::string::npos) return 1;
    const std::string hostPort = "127.0.0.1:" + info.substr(0, newline);
    const std::string caFile = info.substr(newline + 1, info.find('\n', newline + 1) - newline - 1);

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

    ::close(commandPipe[1]);  // the child stops serving
    int status = 0;
    ::waitpid(child, &status, 0);
    return 0;
}
