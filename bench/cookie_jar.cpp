// A service that sets 50 new cookies of 4 KB on every reply: the mean time of an exchange and
// the growth of the resident size over many exchanges of one session. With the jar bounded,
// both stay flat; unbounded, every exchange carries and scans all cookies set so far. Prints
// figures and a "ROW" line for scripts/bench's table; asserts nothing about time.
//
//     bench_cookie_jar [exchanges]     (default 700)
//
// The HTTPS service runs in a child process, so its memory never counts here.

#include "platform/dispatch/DispatchQueue.hpp"
#include "platform/http/Request.hpp"
#include "platform/http/Session.hpp"
#include "BenchSupport.hpp"
#include "support/StubServices.hpp"

#include <velkora/VelkoraSettings.hpp>

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace velkora;
using bench::statusKilobytes;

constexpr int kCookiesPerReply = 50;
constexpr std::size_t kCookieBytes = 4000;  // name and value, under the 4096 bytes kept
constexpr const char* kPath = "/flood";

[[noreturn]] void serve(int reply, int commands) {
    {
        testing::StubServices services;
        services.replyWith(kPath, [served = std::make_shared<std::atomic<long>>(0)](const testing::StubRequest&) {
            const long round = (*served)++;
            auto out = testing::StubReply::json(200, "{}");
            for (int i = 0; i < kCookiesPerReply; ++i) {
                const std::string name = "r" + std::to_string(round) + "c" + std::to_string(i);
                out.withHeader("Set-Cookie", name + "=" + std::string(kCookieBytes - name.size(), 'v') + "; Path=/; Secure");
            }
            return out;
        });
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

int main(int argc, char** argv) {
    const int exchanges = argc > 1 ? std::atoi(argv[1]) : 700;
    if (exchanges < 100) return 2;
    bench::ForkedServices services;  // before any thread exists in this process
    if (!services.start(serve)) return 1;
    const std::string hostPort = services.hostPort();
    const std::string caFile = services.caFile();

    auto settings = VelkoraSettings::current();
    settings.caFile = caFile;
    settings.requestTimeLimitSeconds = 600;
    VelkoraSettings::set(settings);

    auto session = std::make_shared<platform::Session>();
    auto queue = std::make_shared<platform::DispatchQueue>("bench.cookies");
    const platform::URLString url("https://" + hostPort + kPath);
    auto exchange = [&] {
        std::promise<bool> done;
        session->request(url)->response(queue, [&](const platform::DataResponse& r) { done.set_value(!r.error); });
        return done.get_future().get();
    };

    exchange();  // warm up: TLS, the network thread and the queue exist before anything is measured
    const long baseKilobytes = statusKilobytes("VmRSS");
    std::vector<double> milliseconds;
    int failed = 0;
    for (int i = 0; i < exchanges; ++i) {
        const auto start = std::chrono::steady_clock::now();
        if (!exchange()) ++failed;
        milliseconds.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    }
    const long endKilobytes = statusKilobytes("VmRSS");

    auto mean = [&](std::size_t from, std::size_t to) {
        double sum = 0;
        for (std::size_t i = from; i < to; ++i) sum += milliseconds[i];
        return sum / static_cast<double>(to - from);
    };
    std::printf("%d exchanges, %d new cookies of %zu bytes per reply, %d failed\n", exchanges, kCookiesPerReply,
                kCookieBytes, failed);
    for (std::size_t from = 0; from < milliseconds.size(); from += 100) {
        const auto to = std::min(milliseconds.size(), from + 100);
        std::printf("  exchanges %4zu-%4zu: mean %7.1f ms\n", from + 1, to, mean(from, to));
    }
    const double all = mean(0, milliseconds.size());
    const double first = mean(0, 100);
    const double last = mean(milliseconds.size() - 100, milliseconds.size());
    const double growthMB = (endKilobytes - baseKilobytes) / 1024.0;
    std::printf("mean %.1f ms per exchange (first 100: %.1f ms, last 100: %.1f ms); RSS %+.1f MB (base %.1f MB)\n", all,
                first, last, growthMB, baseKilobytes / 1024.0);
    std::printf("ROW\tcookie jar: %d exchanges, 50 new 4 KB cookies each\tlast 100: %.1f ms, RSS %+.1f MB\tfirst 100: %.1f ms\t%.2fx\t-\t-\n",
                exchanges, last, growthMB, first, last / first);

    return failed == 0 ? 0 : 1;
}
