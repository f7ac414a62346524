// End-to-end figures of the facade against the HTTPS stub services on loopback, each beside
// its reference in the same run. The facade's shared manager lives once per process, so each
// figure is a mode of its own and scripts/bench runs each in a fresh process:
//
//   bench_facade caller        time of each public call on the caller's thread / nlohmann-json
//                              encoding of the same call's request bodies
//   bench_facade throughput    2,000 trackItemAddedToCart end to end / raw libcurl, same 4,000 POSTs;
//                              plus the connections they used
//   bench_facade memory        peak resident growth per event queued while /connectV1 stalls
//   bench_facade idle          CPU time of the library's threads over 5 s with nothing to do
//   bench_facade instructions  instructions per event / raw libcurl's, run under callgrind
//   bench_facade purchase      caller's time of trackCompletedPurchase per item at 100, 1,000
//                              and 10,000 items / the same at 100 items
//
// Prints "ROW" lines (see BenchSupport.hpp) and notes; asserts nothing.

#include "BenchSupport.hpp"

#include <nlohmann/json.hpp>

#if __has_include(<valgrind/callgrind.h>)
#include <valgrind/callgrind.h>
#define VELKORA_BENCH_HAS_CALLGRIND 1
#else
#define VELKORA_BENCH_HAS_CALLGRIND 0
#endif

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

using namespace velkora;
using namespace velkora::bench;

namespace {

constexpr const char* kCoupon = "SPRING10";

std::string verdict(bool met) { return met ? "met" : "MISSED"; }

// The library configured against the stub services, with a counting delegate.
struct Harness {
    ScratchDir storage;
    StubProcess stub;
    std::shared_ptr<CountingDelegate> delegate = std::make_shared<CountingDelegate>();
    VelkoraCart cart = benchCart();
    VelkoraProduct product = benchProduct();

    Harness() {
        stub.useForSettings(storage.path());
        VelkoraSDK::configure(benchConfiguration(), delegate);
        // The remote configuration decides sampling; every figure runs after it.
        stub.waitFor("/velkora/v1/config", 1);
    }

    // Waits for `expected` results in all; false when some are missing or failed.
    bool settle(std::uint64_t expected, const char* what) {
        // A purchase is 22 requests: long runs of them need more than the usual minute.
        const auto limit = std::max<std::chrono::milliseconds>(std::chrono::seconds(60),
                                                               std::chrono::milliseconds(30 * expected));
        if (!delegate->waitFor(expected, limit)) {
            std::printf("note: %s: %llu of %llu results arrived\n", what,
                        static_cast<unsigned long long>(delegate->results()),
                        static_cast<unsigned long long>(expected));
            return false;
        }
        if (delegate->errors() != 0) {
            std::printf("note: %s: %llu errors, first: %s\n", what, static_cast<unsigned long long>(delegate->errors()),
                        delegate->firstError().c_str());
            return false;
        }
        return true;
    }

    void addItem() { VelkoraSDK::trackItemAddedToCart(VelkoraPageType::productPage, cart, product); }
};

// MARK: caller

struct PublicCall {
    const char* name;
    std::function<void(Harness&)> call;
    int rounds;
    bool reports = true;  // one delegate report per call; else one remote-configuration request
};

std::vector<PublicCall> publicCalls() {
    const auto cartPage = VelkoraPageType::cartPage;
    return {
        {"getIncentive", [=](Harness& h) { VelkoraSDK::getIncentive(h.cart, cartPage); }, 40},
        {"trackPageView",
         [](Harness& h) {
             VelkoraSDK::trackPageView(VelkoraPageType::productPage, h.cart, std::string("https://ref.example/"),
                                       std::string("https://shop.example/garden"), std::string(kCoupon), true);
         },
         40},
        {"trackMinimizeView",
         [=](Harness& h) { VelkoraSDK::trackMinimizeView(cartPage, h.cart, std::string(kCoupon)); }, 40},
        {"trackMaximizeView",
         [=](Harness& h) { VelkoraSDK::trackMaximizeView(cartPage, h.cart, std::string(kCoupon)); }, 40},
        {"trackCopyCoupon", [=](Harness& h) { VelkoraSDK::trackCopyCoupon(cartPage, h.cart, std::string(kCoupon)); },
         40},
        {"trackInsertCouponToCart",
         [=](Harness& h) { VelkoraSDK::trackInsertCouponToCart(cartPage, h.cart, std::string(kCoupon)); }, 40},
        {"trackItemAddedToCart", [](Harness& h) { h.addItem(); }, 40},
        {"trackItemRemovedFromCart",
         [=](Harness& h) { VelkoraSDK::trackItemRemovedFromCart(cartPage, h.cart, h.product); }, 40},
        {"trackCompletedPurchase",
         [](Harness& h) {
             VelkoraSDK::trackCompletedPurchase(VelkoraPageType::confirmationPage, h.cart, std::string("order-77"),
                                                std::string(kCoupon), std::vector<std::string>{kCoupon}, 12.5, false);
         },
         15},
        {"trackClearCart", [=](Harness& h) { VelkoraSDK::trackClearCart(cartPage, h.cart, std::nullopt); }, 40},
        // Sends the remote-configuration request and reports nothing.
        {"configure", [](Harness& h) { VelkoraSDK::configure(benchConfiguration(), h.delegate); }, 40, false},
    };
}

int runCaller() {
    constexpr int kBatch = 10;  // calls timed together: the first one's cold start is shared
    Harness h;
    // The first incentive reply raises the tier once, which sends a silent tier-reached record:
    // let that pass before any call's requests are collected.
    VelkoraSDK::getIncentive(h.cart, VelkoraPageType::cartPage);
    h.settle(1, "warm-up");
    h.stub.waitFor("/reporting/put/v3", 1);

    std::uint64_t reported = h.delegate->results();
    std::size_t configurations = 0;
    for (const auto& request : h.stub.requestsSince(0)) configurations += request.path == "/velkora/v1/config";
    // Waits until the library has answered every call so far.
    auto awaitAll = [&](const PublicCall& call, int calls) {
        if (call.reports) {
            reported += calls;
            return h.settle(reported, call.name);
        }
        configurations += calls;
        return h.stub.waitFor("/velkora/v1/config", configurations);
    };

    for (const auto& call : publicCalls()) {
        for (int i = 0; i < 3; ++i) call.call(h);  // warm: first-use allocations, caches
        if (!awaitAll(call, 3)) return 1;

        // The call's own request bodies.
        const std::size_t mark = h.stub.count();
        call.call(h);
        if (!awaitAll(call, 1)) return 1;
        const auto requests = h.stub.requestsSince(mark);
        const auto trees = parseBodies(requests);

        // Each round starts with the library idle; the calls and the reference take turns
        // going first, and each round gives one ratio, so a slow spell of the machine weighs
        // on both sides of it.
        std::vector<double> callTimes;
        std::vector<double> referenceTimes;
        std::vector<double> ratios;
        std::size_t sink = 0;
        for (int round = 0; round < call.rounds; ++round) {
            double callTime = 0;
            double referenceTime = 0;
            for (int turn = 0; turn < 2; ++turn) {
                const auto t0 = nowNanoseconds();
                if ((turn + round) % 2 == 0) {
                    for (int i = 0; i < kBatch; ++i) call.call(h);
                    callTime = static_cast<double>(nowNanoseconds() - t0) / kBatch;
                } else {
                    for (int i = 0; i < kBatch; ++i) sink += encodeOnce(trees);
                    referenceTime = static_cast<double>(nowNanoseconds() - t0) / kBatch;
                }
            }
            callTimes.push_back(callTime);
            referenceTimes.push_back(referenceTime);
            ratios.push_back(callTime / referenceTime);
            if (!awaitAll(call, kBatch)) return 1;
        }
        std::size_t bodyBytes = 0;
        for (const auto& request : requests) bodyBytes += request.body.size();
        const double ratio = median(ratios);
        printRow(std::string("caller cost: ") + call.name, format("%.1f us", median(callTimes) / 1000),
                 format("%.1f us (%zu bod%s, %zu B)", median(referenceTimes) / 1000, trees.size(),
                        trees.size() == 1 ? "y" : "ies", bodyBytes),
                 format("%.2f", ratio), "<= 1.5", verdict(ratio <= 1.5));
        if (sink == 0) std::printf("note: nothing encoded\n");
    }
    return 0;
}

// MARK: throughput and connections

int runThroughput() {
    constexpr int kCalls = 2000;
    constexpr int kRounds = 3;
    Harness h;
    for (int i = 0; i < 20; ++i) h.addItem();
    std::uint64_t expected = 20;
    if (!h.settle(expected, "warm-up")) return 1;

    RawClient raw(h.stub.caFile());
    if (!raw.post(h.stub.url("/reporting/put/v3"), "{}")) {  // its connection and TLS session, before timing
        std::printf("note: the raw client cannot reach the stub services\n");
        return 1;
    }

    std::vector<double> ratios;
    std::vector<double> libraryRates;
    std::vector<double> rawRates;
    // Where the time goes: CPU time and thread switches of the whole process per call, and the
    // time from one request's arrival at the services to the next one's.
    std::vector<double> libraryCpu, rawCpu, librarySystem, rawSystem, librarySwitches, rawSwitches;
    std::vector<double> connectToTrack, trackToConnect, rawGaps;
    std::size_t connections = 0;
    std::map<std::string, std::size_t> perPath;
    std::vector<Recorded> sequence;
    for (int round = 0; round < kRounds; ++round) {
        const std::size_t mark = h.stub.count();
        const auto usage0 = processUsage();
        const auto t0 = nowNanoseconds();
        for (int i = 0; i < kCalls; ++i) h.addItem();
        expected += kCalls;
        if (!h.delegate->waitFor(expected, std::chrono::minutes(5))) {
            std::printf("note: throughput: results missing\n");
            return 1;
        }
        const auto t1 = nowNanoseconds();
        const auto usage1 = processUsage();
        if (!h.settle(expected, "throughput")) return 1;
        auto requests = h.stub.requestsSince(mark);
        for (std::size_t i = 0; i + 1 < requests.size(); ++i) {
            const double gap = static_cast<double>(requests[i + 1].arrivalNanoseconds - requests[i].arrivalNanoseconds);
            (requests[i].path == "/connectV1" ? connectToTrack : trackToConnect).push_back(gap);
        }
        if (requests.size() != 2 * static_cast<std::size_t>(kCalls)) {
            std::printf("note: throughput: %zu requests for %d calls\n", requests.size(), kCalls);
        }
        connections = std::max(connections, connectionCount(requests));
        if (round == 0) {
            sequence = std::move(requests);
            for (const auto& request : sequence) ++perPath[request.path];
        }

        // The same POSTs in the same order, one after another over one connection.
        std::vector<std::string> urls;
        urls.reserve(sequence.size());
        for (const auto& request : sequence) urls.push_back(h.stub.url(request.path));
        const std::size_t rawMark = h.stub.count();
        const auto rawUsage0 = processUsage();
        const auto r0 = nowNanoseconds();
        for (std::size_t i = 0; i < sequence.size(); ++i) {
            if (!raw.post(urls[i], sequence[i].body)) {
                std::printf("note: the raw client's POST %zu failed\n", i);
                return 1;
            }
        }
        const auto r1 = nowNanoseconds();
        const auto rawUsage1 = processUsage();
        const auto rawRequests = h.stub.requestsSince(rawMark);
        for (std::size_t i = 0; i + 1 < rawRequests.size(); ++i) {
            rawGaps.push_back(
                static_cast<double>(rawRequests[i + 1].arrivalNanoseconds - rawRequests[i].arrivalNanoseconds));
        }
        libraryCpu.push_back((usage1.cpuSeconds - usage0.cpuSeconds) / kCalls);
        rawCpu.push_back((rawUsage1.cpuSeconds - rawUsage0.cpuSeconds) / kCalls);
        librarySystem.push_back((usage1.systemSeconds - usage0.systemSeconds) / kCalls);
        rawSystem.push_back((rawUsage1.systemSeconds - rawUsage0.systemSeconds) / kCalls);
        librarySwitches.push_back(static_cast<double>(usage1.contextSwitches - usage0.contextSwitches) / kCalls);
        rawSwitches.push_back(static_cast<double>(rawUsage1.contextSwitches - rawUsage0.contextSwitches) / kCalls);
        const double librarySeconds = static_cast<double>(t1 - t0) / 1e9;
        const double rawSeconds = static_cast<double>(r1 - r0) / 1e9;
        libraryRates.push_back(kCalls / librarySeconds);
        rawRates.push_back(kCalls / rawSeconds);
        ratios.push_back(rawSeconds / librarySeconds);
    }
    const double ratio = median(ratios);
    printRow("throughput: 2,000 trackItemAddedToCart", format("%.0f calls/s", median(libraryRates)),
             format("%.0f calls/s (raw libcurl, 4,000 POSTs)", median(rawRates)), format("%.2f", ratio), ">= 0.9",
             verdict(ratio >= 0.9));
    std::printf(
        "note: per call, library vs raw libcurl: %.0f vs %.0f us CPU (all threads; in the kernel %.0f vs %.0f), "
        "%.1f vs %.1f thread switches\n",
        median(libraryCpu) * 1e6, median(rawCpu) * 1e6, median(librarySystem) * 1e6, median(rawSystem) * 1e6,
        median(librarySwitches), median(rawSwitches));
    std::printf(
        "note: request to next request at the services: library connect->track %.0f us, track->next connect "
        "%.0f us; raw libcurl %.0f us\n",
        median(connectToTrack) / 1000, median(trackToConnect) / 1000, median(rawGaps) / 1000);
    std::string paths;
    for (const auto& [path, n] : perPath) paths += (paths.empty() ? "" : ", ") + path + " " + std::to_string(n);
    printRow("connections: 2,000 calls, one host", format("%zu", connections), paths, format("%zu", connections), "1",
             verdict(connections == 1));
    return 0;
}

// MARK: memory

int runMemory() {
    constexpr int kEvents = 10000;
    Harness h;
    for (int i = 0; i < 50; ++i) h.addItem();
    if (!h.settle(50, "warm-up")) return 1;

    // From now on the connect exchange never ends: the first event holds the track category,
    // every later one waits in the queue.
    h.stub.stallConnect(true);
    h.addItem();
    h.stub.waitFor("/connectV1", 51);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));

    const bool peakReset = resetPeak();
    const long base = statusKilobytes("VmRSS");
    const auto t0 = nowNanoseconds();
    for (int i = 0; i < kEvents; ++i) h.addItem();
    const auto t1 = nowNanoseconds();
    // The queue's own work on the new operations (they wait for the category) settles.
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    const long peak = statusKilobytes("VmHWM");
    const long now = statusKilobytes("VmRSS");
    const double perEvent = (peak - base) * 1024.0 / kEvents;
    // Every call passes the same cart object (the app's): the figure is the library's own.
    printRow("memory: 10,000 events queued, connect stalled",
             format("%.2f KiB/event peak (%.2f now)", perEvent / 1024, (now - base) * 1024.0 / kEvents / 1024),
             format("base RSS %.1f MiB%s", base / 1024.0, peakReset ? "" : ", peak not reset"),
             format("%.2f KiB", perEvent / 1024), "<= 4 KiB", verdict(perEvent <= 4096));
    std::printf("note: queuing %d events took %.1f ms on the caller's thread; %llu results so far\n", kEvents,
                (t1 - t0) / 1e6, static_cast<unsigned long long>(h.delegate->results()));
    std::fflush(stdout);
    // The stalled exchange ends when the services stop, after which 10,000 events would fail
    // one by one: the process ends without them (the services stop when it is gone).
    std::error_code ignored;
    std::filesystem::remove_all(h.storage.path(), ignored);
    std::_Exit(0);
}

// MARK: idle

int runIdle() {
    Harness h;
    // Every public call once, so every thread and cache the library makes exists.
    std::uint64_t reports = 0;
    for (const auto& call : publicCalls()) {
        call.call(h);
        reports += call.reports;
    }
    if (!h.settle(reports, "warm-up")) return 1;
    std::this_thread::sleep_for(std::chrono::milliseconds(500));

    const int self = static_cast<int>(::gettid());
    auto before = threadUsage();
    std::this_thread::sleep_for(std::chrono::seconds(5));
    auto after = threadUsage();
    double cpu = 0;
    long switches = 0;
    std::map<std::string, std::pair<double, long>> byName;
    for (const auto& end : after) {
        if (end.tid == self) continue;
        double startCpu = 0;
        long startSwitches = 0;
        for (const auto& start : before) {
            if (start.tid == end.tid) {
                startCpu = start.cpuSeconds;
                startSwitches = start.contextSwitches;
            }
        }
        cpu += end.cpuSeconds - startCpu;
        switches += end.contextSwitches - startSwitches;
        auto& entry = byName[end.name];
        entry.first += end.cpuSeconds - startCpu;
        entry.second += end.contextSwitches - startSwitches;
    }
    std::string busiest;
    for (const auto& [name, usage] : byName) {
        if (usage.second > 0) busiest += (busiest.empty() ? "" : ", ") + name + " " + std::to_string(usage.second);
    }
    printRow("idle: library threads over 5 s", format("%.1f ms CPU, %ld wake-ups", cpu * 1000, switches),
             format("%zu threads%s%s", after.size() - 1, busiest.empty() ? "" : "; wake-ups: ", busiest.c_str()),
             format("%.1f ms", cpu * 1000), "~0 (no polling)", verdict(cpu <= 0.02 && switches <= 10));
    return 0;
}

// MARK: purchase

int runPurchase() {
    struct Size {
        int items;
        int rounds;
    };
    const Size sizes[] = {{100, 40}, {1000, 12}, {10000, 5}};
    Harness h;
    // Warm: first-use allocations and caches, and one purchase answered end to end.
    VelkoraSDK::trackCompletedPurchase(VelkoraPageType::confirmationPage, benchCart(100), std::string("order-1"),
                                       std::string(kCoupon), std::vector<std::string>{kCoupon}, 12.5, false);
    if (!h.settle(1, "warm-up")) return 1;

    // Only the caller's thread is timed: the connect exchange stalls, so no send competes with
    // it for the processor (the purchases wait in the queue, as behind a slow network).
    h.stub.stallConnect(true);
    VelkoraSDK::trackCompletedPurchase(VelkoraPageType::confirmationPage, benchCart(1), std::nullopt, std::nullopt,
                                       std::nullopt, 0, false);
    h.stub.waitFor("/connectV1", 2);

    std::vector<double> perItem;
    for (const auto& size : sizes) {
        const VelkoraCart cart = benchCart(size.items);
        std::vector<double> times;
        for (int round = 0; round < size.rounds; ++round) {
            const auto t0 = nowNanoseconds();
            VelkoraSDK::trackCompletedPurchase(VelkoraPageType::confirmationPage, cart, std::string("order-77"),
                                               std::string(kCoupon), std::vector<std::string>{kCoupon}, 12.5, false);
            times.push_back(static_cast<double>(nowNanoseconds() - t0));
        }
        const double call = median(times);
        perItem.push_back(call / size.items);
        const double ratio = perItem.back() / perItem.front();
        const bool last = &size == &sizes[std::size(sizes) - 1];
        printRow(format("purchase: caller cost per item, %d items", size.items),
                 format("%.2f us/item (%.1f ms/call)", perItem.back() / 1000, call / 1e6),
                 format("%.2f us/item at 100 items", perItem.front() / 1000), format("%.2f", ratio),
                 last ? "<= 1.5" : "-", last ? verdict(ratio <= 1.5) : "-");
    }
    std::fflush(stdout);
    // The purchases wait behind the stalled exchange: the process ends without them.
    std::error_code ignored;
    std::filesystem::remove_all(h.storage.path(), ignored);
    std::_Exit(0);
}

// MARK: instructions

#if VELKORA_BENCH_HAS_CALLGRIND
// The "totals:" (or "summary:") figure of the callgrind dump whose trigger is `name`.
double dumpTotal(const std::string& prefix, const std::string& name) {
    namespace fs = std::filesystem;
    const fs::path base(prefix);
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(base.parent_path(), error)) {
        if (entry.path().filename().string().rfind(base.filename().string(), 0) != 0) continue;
        std::ifstream file(entry.path());
        std::string line;
        bool ours = false;
        double total = -1;
        while (std::getline(file, line)) {
            if (line.rfind("desc: Trigger:", 0) == 0 && line.find(name) != std::string::npos) ours = true;
            if (line.rfind("totals:", 0) == 0 || (total < 0 && line.rfind("summary:", 0) == 0)) {
                total = std::strtod(line.c_str() + line.find(':') + 1, nullptr);
            }
        }
        if (ours && total >= 0) return total;
    }
    return -1;
}
#endif

int runInstructions() {
#if VELKORA_BENCH_HAS_CALLGRIND
    constexpr int kEvents = 200;
    const char* prefix = std::getenv("VELKORA_BENCH_CALLGRIND_OUT");
    if (!RUNNING_ON_VALGRIND || prefix == nullptr) {
        printRow("instructions: per event", "not measured", "run under callgrind by scripts/bench", "-", "<= 1.3", "-");
        return 0;
    }
    Harness h;
    for (int i = 0; i < 10; ++i) h.addItem();
    std::uint64_t expected = 10;
    if (!h.settle(expected, "warm-up")) return 1;

    const std::size_t mark = h.stub.count();
    CALLGRIND_ZERO_STATS;
    for (int i = 0; i < kEvents; ++i) h.addItem();
    expected += kEvents;
    h.delegate->waitFor(expected, std::chrono::minutes(10));
    CALLGRIND_DUMP_STATS_AT("velkora-library");
    if (!h.settle(expected, "instructions")) return 1;
    const auto sequence = h.stub.requestsSince(mark);

    RawClient raw(h.stub.caFile());
    std::vector<std::string> urls;
    for (const auto& request : sequence) urls.push_back(h.stub.url(request.path));
    for (int i = 0; i < 2; ++i) raw.post(urls[i], sequence[i].body);  // connection and TLS first
    CALLGRIND_ZERO_STATS;
    for (std::size_t i = 0; i < sequence.size(); ++i) raw.post(urls[i], sequence[i].body);
    CALLGRIND_DUMP_STATS_AT("raw-libcurl");

    const double library = dumpTotal(prefix, "velkora-library");
    const double reference = dumpTotal(prefix, "raw-libcurl");
    if (library <= 0 || reference <= 0) {
        printRow("instructions: per event", "not measured", "callgrind dumps not found", "-", "<= 1.3", "-");
        return 1;
    }
    const double ratio = library / reference;
    printRow("instructions: per trackItemAddedToCart", format("%.0f k instr/event", library / kEvents / 1000),
             format("%.0f k instr/event (raw libcurl, 2 POSTs)", reference / kEvents / 1000), format("%.2f", ratio),
             "<= 1.3", verdict(ratio <= 1.3));
    std::fflush(stdout);
    return 0;
#else
    printRow("instructions: per event", "not measured", "valgrind/callgrind.h missing at build", "-", "<= 1.3", "-");
    return 0;
#endif
}

}  // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    try {
        if (mode == "caller") return runCaller();
        if (mode == "throughput") return runThroughput();
        if (mode == "memory") return runMemory();
        if (mode == "idle") return runIdle();
        if (mode == "instructions") return runInstructions();
        if (mode == "purchase") return runPurchase();
    } catch (const std::exception& e) {
        std::printf("note: %s: %s\n", mode.c_str(), e.what());
        return 1;
    }
    std::fprintf(stderr, "usage: %s caller|throughput|memory|idle|instructions|purchase\n", argv[0]);
    return 2;
}
