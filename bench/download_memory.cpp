// Peak memory of a 100 MB download: the body is streamed into a file, so the process's peak
// resident size should grow by far less than the body. The same body fetched as a data
// request (held in memory) is shown for comparison. Prints figures, and a "ROW" line for
// scripts/bench's table; asserts nothing about time.
//
// The HTTPS service runs in a child process, so its copy of the body never counts here.

#include "network/VelkoraHTTPDownloadProcedure.hpp"
#include "network/VelkoraURLTaskInformationDownload.hpp"
#include "network/VelkoraUrls.hpp"
#include "platform/dispatch/DispatchQueue.hpp"
#include "platform/http/DownloadRequest.hpp"
#include "platform/http/Request.hpp"
#include "platform/http/Session.hpp"
#include "platform/operations/Operations.hpp"
#include "BenchSupport.hpp"
#include "support/StubServices.hpp"

#include <velkora/VelkoraSettings.hpp>

#include <nlohmann/json.hpp>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>

namespace {

namespace fs = std::filesystem;
using namespace velkora;
using bench::resetPeak;
using bench::statusKilobytes;

constexpr std::size_t kBodySize = 100u * 1024 * 1024;
constexpr const char* kPath = "/velkora/v1/config";  // the remote-configuration endpoint's path

struct Measurement {
    long baseKilobytes = 0;
    long peakKilobytes = 0;
    bool peakReset = false;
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
    std::printf("%-44s peak RSS growth %8.1f MB (base %7.1f MB, peak %7.1f MB)%s  %s\n", what,
                (m.peakKilobytes - m.baseKilobytes) / 1024.0, m.baseKilobytes / 1024.0, m.peakKilobytes / 1024.0,
                m.peakReset ? "" : " [peak not reset: includes earlier phases]", outcome.c_str());
}

std::string outcomeText(const std::optional<platform::Error>& error) {
    return error ? "error: " + error->bridged().localizedDescription() : "ok";
}

// The child: serves the body until the parent closes `commands`.
[[noreturn]] void serve(int reply, int commands) {
    {
        testing::StubServices services;
        services.reply(kPath, testing::StubReply::text(200, std::string(kBodySize, 'v'), "application/octet-stream"));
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
    bench::ForkedServices services;  // before any thread exists in this process
    if (!services.start(serve)) return 1;
    const std::string hostPort = services.hostPort();
    const std::string caFile = services.caFile();

    auto settings = VelkoraSettings::current();
    settings.caFile = caFile;
    settings.tolvermark = hostPort;
    settings.requestTimeLimitSeconds = 600;
    settings.maximumReplyBytes = 4 * kBodySize;  // the body is larger than the default cap on purpose
    VelkoraSettings::set(settings);

    const fs::path folder = fs::temp_directory_path() / ("velkora-bench-" + std::to_string(::getpid()));
    fs::create_directories(folder);
    auto session = std::make_shared<platform::Session>(platform::Session::defaultHTTPHeaders(), true, folder);
    auto queue = std::make_shared<platform::DispatchQueue>("bench.download");
    const platform::URLString url("https://" + hostPort + kPath);
    auto toFile = [](fs::path file) {
        return [file](const platform::HTTPURLResponse&) { return platform::DownloadDestination{file, {true, true}}; };
    };

    std::printf("body: %zu MB over HTTPS on loopback\n", kBodySize / (1024 * 1024));

    // Warm up: TLS, the network thread and the queues exist before anything is measured.
    {
        std::promise<void> done;
        session->download(url, platform::HTTPMethod::get, {}, toFile(folder / "warmup.bin"))
            ->response(queue, [&](const platform::DownloadResponse&) { done.set_value(); });
        done.get_future().wait();
        fs::remove(folder / "warmup.bin");
    }

    std::string outcome;
    auto downloaded = measure([&] {
        std::promise<platform::DownloadResponse> done;
        session->download(url, platform::HTTPMethod::get, {}, toFile(folder / "platform" / "body.bin"))
            ->response(queue, [&](const platform::DownloadResponse& r) { done.set_value(r); });
        const auto result = done.get_future().get();
        outcome = outcomeText(result.error) + ", file " +
                  std::to_string(result.fileURL ? fs::file_size(*result.fileURL) : 0) + " bytes";
    });
    report("download request, streamed to a file", downloaded, outcome);

    auto operation = measure([&] {
        auto task = std::make_shared<VelkoraURLTaskInformationDownload>(
            VelkoraUrls::APIDestanations::Urls(VelkoraUrls::APIDestanations::Urls::Case::remoteConfigurations),
            folder / "operation" / "body.bin", platform::HTTPMethod::post, std::nullopt, std::nullopt, nullptr, queue);
        auto op = std::make_shared<VelkoraHTTPDownloadProcedure>(task, session);
        std::promise<void> done;
        op->addDidFinishObserver([&](const auto&, const auto&) { done.set_value(); });
        static auto* operations = new platform::OperationQueue();
        operations->addOperation(op);
        done.get_future().wait();
        const auto output = op->output();
        if (output.isReady() && output.value()->isSuccess()) {
            outcome = "ok, file " + std::to_string(fs::file_size(*output.value()->value()->payload)) + " bytes";
        } else {
            outcome = output.isReady() ? outcomeText(output.value()->error()) : "no output";
        }
    });
    report("download operation, streamed to a file", operation, outcome);

    auto inMemory = measure([&] {
        std::promise<platform::DataResponse> done;
        session->request(url)->response(queue, [&](const platform::DataResponse& r) { done.set_value(r); });
        const auto result = done.get_future().get();
        outcome = outcomeText(result.error) + ", " + std::to_string(result.data ? result.data->size() : 0) +
                  " bytes in memory";
    });
    report("data request, body held in memory", inMemory, outcome);

    // The table row of scripts/bench: the streamed download's growth beside the held body's.
    const double streamedMB = (downloaded.peakKilobytes - downloaded.baseKilobytes) / 1024.0;
    const double heldMB = (inMemory.peakKilobytes - inMemory.baseKilobytes) / 1024.0;
    std::printf(
        "ROW\tdownload memory: 100 MB streamed to a file\t%.1f MB peak growth\t%.1f MB (held in memory)\t%.3f\t-\t-\n",
        streamedMB, heldMB, heldMB > 0 ? streamedMB / heldMB : 0.0);

    std::error_code ignored;
    fs::remove_all(folder, ignored);
    return 0;
}
