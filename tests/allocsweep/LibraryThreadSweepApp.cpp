// A slice of the library-thread allocation sweep, in a fresh process: for N = FIRST, FIRST +
// STRIDE, ..., makes one call with the N-th allocation made on the library's threads during the
// call's whole life failing (the calling thread is never failed), and checks each time that
// the process goes on, that the call was reported exactly once (its real result or an error the
// README names for no memory), that the same call made again without a failure works, and that
// nothing the library made during the failing call is still held once both have ended.
// The slice ends at the first N past the allocations the call's life made.
//
//     velkora_library_sweep_app CALL FIRST STRIDE HOST:PORT CA_FILE STORAGE_DIRECTORY
//         [online|offline PROBE_URL WARM_UPS LAST]
//     velkora_library_sweep_app --list
//
// With a probe, the reachability check goes through the system's resolver, in a network
// namespace of the child's own that has a loopback interface and nothing else: a machine without
// a network, where the name service answers at once. Online, PROBE_URL's host resolves (from
// /etc/hosts) and the services at HOST:PORT refuse connections, so an unfailing call fails its
// exchange (NSURLErrorDomain -1004); offline, the host does not resolve and the call fails its
// check (Velkora.VelkoraErrors 4). `--isolate` says whether such a namespace can be made here.
// The call is made WARM_UPS times before the sweep, which places the failing check at another
// position of the resolver's queue, and the sweep ends past point LAST. Every report, of the
// failing call and of the same call made again, must come within a few seconds: a check left
// waiting for a resolution that never runs would not.
//
// Exit status 0 when every check held, with "points M" on stderr, M the allocations the last
// point's call life made; anything else is a failure, said on stderr.
#include "allocsweep/FailingAllocator.hpp"
#include "support/FinishWaiter.hpp"

#include "manager/VelkoraManager.hpp"
#include "manager/VelkoraSDKQueue.hpp"
#include "platform/dispatch/CallbackExecutor.hpp"
#include "platform/http/DownloadRequest.hpp"
#include "platform/http/MultipartFormData.hpp"
#include "platform/http/MultipartUpload.hpp"
#include "platform/http/UploadRequest.hpp"
#include "platform/http/Session.hpp"
#include "platform/operations/Operation.hpp"
#include "platform/operations/OperationQueue.hpp"
#include "support/StubSettings.hpp"

#include <velkora/Velkora.hpp>
#include <velkora/velkora.h>

#include <curl/curl.h>

#include <execinfo.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <optional>
#include <functional>
#include <limits>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace velkora;
using namespace std::chrono_literals;

[[noreturn]] void fail(const std::string& what) {
    std::fprintf(stderr, "%s\nthe failed allocation:\n", what.c_str());
    std::fflush(stderr);
    sweep::writeFailedAllocationFrames(STDERR_FILENO);
    std::_Exit(1);
}

struct Report {
    bool success = false;
    std::string error;   // "domain code", when one came
    std::string detail;  // what the error says of itself
};

class Delegate : public VelkoraDelegate {
public:
    // Room for a point's reports made ahead: the record never grows during a point, so what a
    // point leaves behind is the library's alone.
    Delegate() { reports_.reserve(64); }

    void trackResult(std::shared_ptr<const VelkoraTrackResponse> with, std::optional<NSError> and_) override {
        record(with != nullptr, and_);
    }
    void getIncentiveResult(std::shared_ptr<const VelkoraIncentiveResponse> with,
                            std::optional<NSError> and_) override {
        record(with != nullptr, and_);
    }

    std::size_t count() {
        std::lock_guard lock(mutex_);
        return reports_.size();
    }
    bool waitForMore(std::size_t seen, std::chrono::milliseconds patience) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, patience, [&] { return reports_.size() > seen; });
    }
    /// Forgets the reports so far.
    void forget() {
        std::lock_guard lock(mutex_);
        reports_.clear();
    }
    std::vector<Report> since(std::size_t seen) {
        std::lock_guard lock(mutex_);
        return {reports_.begin() + static_cast<std::ptrdiff_t>(seen), reports_.end()};
    }

    void record(bool succeeded, const std::optional<NSError>& error) {
        const sweep::AppCode app;  // the app's own allocations are never failed
        Report report{succeeded && !error, error ? error->domain() + " " + std::to_string(error->code()) : ""};
        if (error) {
            for (const auto& [key, value] : error->userInfo()) report.detail += key + "=" + value + "; ";
        }
        std::lock_guard lock(mutex_);
        reports_.push_back(std::move(report));
        changed_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Report> reports_;
};

// What a call may report when memory ran out on a library thread (the README's table).
bool isOutOfMemoryError(const std::string& error) {
    return error == std::string(VelkoraOperationErrorDomain) + " 1" || error == std::string(NSURLErrorDomain) + " -1";
}

constexpr const char* kAccountId = "retailer-account-000123";

VelkoraConfigurations configuration() {
    return VelkoraConfigurations(kAccountId, std::string("client-1"), std::nullopt, std::nullopt, false, std::nullopt,
                                 std::vector<std::string>{"email"});
}

VelkoraProduct product() {
    return VelkoraProduct("sku-000000000001", "product-000000000001", 19.99, 24.99, "Brand", {"shoes"}, std::nullopt, 1);
}

VelkoraCart cart() { return VelkoraCart("cart-000000000001", {product()}, 19.99, 19.99, 1); }

const auto delegate = std::make_shared<Delegate>();

// The C interface's delegate: its reports go to the same record.
void recordC(bool succeeded, const velkora_error* error) {
    const sweep::AppCode app;
    std::optional<NSError> copied;
    if (error != nullptr) copied = NSError(velkora_error_domain(error), velkora_error_code(error));
    delegate->record(succeeded, copied);
}
void cTrackResult(void*, const velkora_track_response* response, const velkora_error* error) {
    recordC(response != nullptr, error);
}
void cIncentiveResult(void*, const velkora_incentive_response* response, const velkora_error* error) {
    recordC(response != nullptr, error);
}
const velkora_delegate cDelegate{nullptr, cTrackResult, cIncentiveResult};

// Where the platform's download fetches from and writes to: the services' address and the
// storage folder of this run.
std::string gServices;
std::string gStorage;

// A download through the platform's HTTP session, read back on its queue, and a multipart
// upload: the library's file transfers, which no public call makes, end on the same threads.
void platformDownload() {
    const std::filesystem::path target = gStorage + "/downloaded.json";
    auto rule = [target](const platform::HTTPURLResponse&) {
        return platform::DownloadDestination{target, platform::DownloadDestination::Options{true, true}};
    };
    platform::Session::shared()
        ->download(platform::URLString("https://" + gServices + "/velkora/v1/config"), platform::HTTPMethod::get, {},
                   std::move(rule))
        ->responseData(nullptr, [](const platform::DownloadResponse& outcome) {
            const sweep::AppCode app;
            std::optional<NSError> error;
            if (outcome.error) error = outcome.error->bridged();
            delegate->record(!outcome.error && outcome.data, error);
        });
}

void platformMultipartUpload() {
    auto fill = [](platform::MultipartFormData& form) {
        form.append(platform::Data{'s', 'h', 'o', 'e', 's'}, "category-of-the-product-000000000001");
    };
    // Any length is over a threshold of 0: the form is encoded into a temporary file.
    platform::Session::shared()->upload(
        std::move(fill), 0, platform::URLString("https://" + gServices + "/velkora/v1/collect"),
        platform::HTTPMethod::post, {}, nullptr, [](const platform::MultipartEncodingResult& encoded) {
            const sweep::AppCode app;
            if (encoded.error || !encoded.request) {
                std::optional<NSError> error;
                if (encoded.error) error = encoded.error->bridged();
                delegate->record(false, error);
                return;
            }
            encoded.request->response(nullptr, [](const platform::DataResponse& outcome) {
                const sweep::AppCode app;
                std::optional<NSError> error;
                if (outcome.error) error = outcome.error->bridged();
                delegate->record(!outcome.error && outcome.response, error);
            });
        });
}

velkora_cart* cCart() {
    static velkora_cart* made = [] {
        const char* categories[] = {"shoes"};
        auto* product = velkora_product_create("sku-000000000001", "product-000000000001", 19.99, 24.99, "Brand",
                                               categories, 1, nullptr, nullptr, 0, 1);
        const velkora_product* items[] = {product};
        auto* cart = velkora_cart_create("cart-000000000001", items, 1, 19.99, 19.99, 1);
        velkora_product_free(product);
        return cart;
    }();
    return made;
}

struct Call {
    const char* name;
    std::function<void()> make;  // arguments are made by the app before arming
    bool reports;                // false: configure, shown by the track call that follows
    bool throughC = false;       // the C interface, with a delegate of C callbacks
};

std::vector<Call> calls() {
    return {
        {"trackPageView",
         [] {
             VelkoraSDK::trackPageView(VelkoraPageType::productPage, cart(), std::string("https://shop.example/landing"),
                                       std::nullopt, std::string("SPRING-SALE-COUPON-0001"), true);
         },
         true},
        {"trackCopyCoupon",
         [] { VelkoraSDK::trackCopyCoupon(VelkoraPageType::cartPage, cart(), std::string("SPRING-SALE-COUPON-0001")); },
         true},
        {"trackItemAddedToCart",
         [] { VelkoraSDK::trackItemAddedToCart(VelkoraPageType::productPage, cart(), product()); }, true},
        {"trackCompletedPurchase",
         [] {
             VelkoraSDK::trackCompletedPurchase(
                 VelkoraPageType::confirmationPage, cart(), std::string("order-000000000001"),
                 std::string("SPRING-SALE-COUPON-0001"),
                 std::vector<std::string>{"SPRING-SALE-COUPON-0001", "SPRING-SALE-COUPON-0002"}, 2.5, false);
         },
         true},
        {"getIncentive", [] { VelkoraSDK::getIncentive(cart(), VelkoraPageType::cartPage); }, true},
        {"configure", [] { VelkoraSDK::configure(configuration(), delegate); }, false},
        {"velkora_get_incentive", [] { velkora_get_incentive(cCart(), 7); }, true, true},
        {"platformDownload", platformDownload, true},
        {"platformMultipartUpload", platformMultipartUpload, true},
    };
}

// Until `done` holds; false when it did not within 20 s.
template <class Condition>
bool waitFor(Condition done) {
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

// Waits for the shared queue's operations; made in main before anything is armed.
velkora::testing::FinishWaiter* gFinishes = nullptr;

// Until the shared queue's operations have run their did-finish observers (which post the
// reports) and no report waits for a thread; then a moment in which a second report, taken by a
// report thread, would reach the delegate. An operation that left the queue before is not
// waited for: a caller that expects a report waits for it first. False past 20 s.
bool waitUntilQuiet() {
    if (!gFinishes->waitForQueue(*VelkoraSDKQueue::sdkQueue(), std::chrono::steady_clock::now() + 20s) ||
        !waitFor([] { return platform::CallbackExecutor::shared().waitingCount() == 0; })) {
        return false;
    }
    std::this_thread::sleep_for(10ms);
    return true;
}

// What the library still holds: its operations, and the reports that wait for a thread.
std::string stillHeld() {
    std::string text = "; reports waiting: " + std::to_string(platform::CallbackExecutor::shared().waitingCount());
    for (const auto& operation : VelkoraSDKQueue::sdkQueue()->operations()) {
        text += "; held: " + operation->description() + " in state " +
                std::to_string(static_cast<int>(operation->state()));
    }
    return text;
}

std::string listed(const std::vector<Report>& reports) {
    std::string text;
    for (const auto& report : reports) text += (report.success ? "success" : report.error) + "; ";
    return text;
}

// The sweep through the resolver: what an unfailing call reports, and how soon every report
// must come (a stale resolution holds a check for its whole time limit, 10 s).
struct Probe {
    bool online = false;
    std::string expected;  // "domain code"
};
std::optional<Probe> gProbe;
constexpr auto kPromptly = 5s;

// How long a report may take to come: promptly through the resolver, else 20 s.
std::chrono::seconds reportPatience() { return gProbe ? kPromptly : 20s; }

// Whether a report is what the call gives when nothing fails.
bool isUnfailingResult(const Report& report) { return gProbe ? report.error == gProbe->expected : report.success; }

// An answer of the reachability check for a failed allocation inside the system's resolver,
// which may answer that a name that resolves does not (the README says so).
bool isResolverAnswer(const std::string& error) {
    return gProbe && gProbe->online && sweep::failedAllocationWithin("getaddrinfo") &&
           error == std::string(VelkoraErrorsDomain) + " " + std::to_string(VelkoraErrorsConnection);
}

// Moves this process into a network namespace of its own with its loopback interface up; empty
// when it did, else why not. A namespace is a thread's: the process must have no other yet.
std::string isolateFromTheNetwork() {
    std::size_t threads = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) ++threads;
    if (threads != 1) return std::to_string(threads) + " threads run already";
    if (::unshare(CLONE_NEWNET) != 0) return std::string("unshare(CLONE_NEWNET): ") + std::strerror(errno);
    const int control = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq loopback{};
    std::strncpy(loopback.ifr_name, "lo", IFNAMSIZ - 1);
    std::string why;
    if (control < 0 || ::ioctl(control, SIOCGIFFLAGS, &loopback) != 0) {
        why = std::string("reading the loopback interface: ") + std::strerror(errno);
    } else {
        loopback.ifr_flags = static_cast<short>(loopback.ifr_flags | IFF_UP);
        if (::ioctl(control, SIOCSIFFLAGS, &loopback) != 0) {
            why = std::string("bringing the loopback interface up: ") + std::strerror(errno);
        }
    }
    if (control >= 0) ::close(control);
    return why;
}

// A track call made without a failure, whose success shows the library working.
void trackWorks(const std::string& where) {
    const auto seen = delegate->count();
    VelkoraSDK::trackCopyCoupon(VelkoraPageType::cartPage, cart(), std::string("SPRING-SALE-COUPON-0001"));
    if (!delegate->waitForMore(seen, 20s)) fail(where + ": a track call made after it was never reported");
    if (!waitUntilQuiet()) fail(where + ": a track call made after it never ended");
    const auto reports = delegate->since(seen);
    if (reports.size() != 1 || !reports[0].success) {
        fail(where + ": a track call made after it was reported as " + listed(reports));
    }
}

}  // namespace

int main(int argc, char** argv) {
    sweep::markAppThread();
    sweep::reportTerminations();
    if (argc == 2 && std::strcmp(argv[1], "--list") == 0) {
        for (const auto& call : calls()) std::printf("%s\n", call.name);
        return 0;
    }
    if (argc == 2 && std::strcmp(argv[1], "--isolate") == 0) {
        const auto why = isolateFromTheNetwork();
        std::fprintf(stderr, "%s\n", why.c_str());
        return why.empty() ? 0 : 1;
    }
    // Before anything starts a thread, which would stay on the network.
    if (argc == 11) {
        if (const auto why = isolateFromTheNetwork(); !why.empty()) fail("no network namespace: " + why);
    }
    velkora::testing::FinishWaiter finishes(sweep::markAppThread);
    gFinishes = &finishes;
    if (argc != 7 && argc != 11) {
        std::fprintf(stderr,
                     "usage: %s CALL FIRST STRIDE HOST:PORT CA_FILE STORAGE_DIRECTORY "
                     "[online|offline PROBE_URL WARM_UPS LAST] | --list\n",
                     argv[0]);
        return 2;
    }
    const std::string name = argv[1];
    const long first = std::atol(argv[2]);
    const long stride = std::atol(argv[3]);
    if (first < 1 || stride < 1) fail("FIRST and STRIDE must be positive");
    velkora::testing::useStubServicesSettings(argv[4], argv[5], std::string(argv[6]));
    long warmUps = 1;
    long last = std::numeric_limits<long>::max();
    if (argc == 11) {
        const std::string mode = argv[7];
        if (mode != "online" && mode != "offline") fail("the mode is online or offline, not " + mode);
        gProbe = Probe{mode == "online", mode == "online" ? std::string(NSURLErrorDomain) + " " +
                                                                std::to_string(NSURLErrorCannotConnectToHost)
                                                          : std::string(VelkoraErrorsDomain) + " " +
                                                                std::to_string(VelkoraErrorsConnection)};
        auto settings = VelkoraSettings::current();
        settings.reachabilityProbeURL = argv[8];
        VelkoraSettings::set(settings);
        warmUps = std::atol(argv[9]);
        last = std::atol(argv[10]);
        if (warmUps < 1 || last < 1) fail("WARM_UPS and LAST must be positive");
    }
    gServices = argv[4];
    gStorage = argv[6];

    const Call* chosen = nullptr;
    const auto table = calls();
    for (const auto& call : table) {
        if (name == call.name) chosen = &call;
    }
    if (chosen == nullptr) fail("no call named " + name);
    if (gProbe && !chosen->reports) fail(name + " reports nothing: a sweep through the resolver needs its reports");

    // The TLS library cannot start again once an allocation failed inside its own one-time
    // start (the README says so); an app that must outlive that starts it first, as here.
    if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) fail("the transport could not start");
    VelkoraSDK::configure(configuration(), delegate);
    if (chosen->throughC) {
        const char* sources[] = {"email"};
        auto* made = velkora_configurations_create(kAccountId, "client-1", nullptr, nullptr, false, nullptr, nullptr, 0,
                                                   sources, 1);
        if (made == nullptr || cCart() == nullptr) fail("the C records could not be made");
        velkora_configure_with_delegate(made, &cDelegate);
        velkora_configurations_free(made);
    }
    if (!waitUntilQuiet()) fail("the first configure never ended");
    // A warm-up: the connections, the threads and the stores the call uses exist before the sweep.
    if (gProbe) {
        for (long n = 1; n <= warmUps; ++n) {
            const auto seen = delegate->count();
            chosen->make();
            if (!delegate->waitForMore(seen, kPromptly) || !waitUntilQuiet()) {
                fail("warm-up call " + std::to_string(n) + " was not reported within 5 s");
            }
            const auto reports = delegate->since(seen);
            if (reports.size() != 1 || reports[0].error != gProbe->expected) {
                fail("warm-up call " + std::to_string(n) + " was reported as " + listed(reports) + " not as " +
                     gProbe->expected + " (is the probe host " + (gProbe->online ? "resolving" : "not resolving") +
                     " and the services' port refusing connections?)");
            }
        }
        delegate->forget();
    } else {
        trackWorks("warm-up");
        if (chosen->reports) {
            const auto seen = delegate->count();
            chosen->make();
            if (!delegate->waitForMore(seen, 20s) || !waitUntilQuiet()) fail("the warm-up call was not reported");
        }
    }

    long made = 0;
    // Blocks that the library's code (and the app's) makes are kept with the try they were
    // made in, so that what a try leaves behind can be counted. The transport's caches of
    // connections and TLS sessions come and go with the servers' timing; they are not counted.
    sweep::keepOwnBlocks();
    const long liveAtStart = sweep::liveBlocks();
    const long ownAtStart = sweep::ownBlocks();
    const bool verbose = std::getenv("VELKORA_SWEEP_VERBOSE") != nullptr;
    // VELKORA_SWEEP_REPEAT=<k> tries each point k times, when looking into what one leaves behind.
    const char* repeatText = std::getenv("VELKORA_SWEEP_REPEAT");
    const long repeat = repeatText != nullptr ? std::max(1L, std::atol(repeatText)) : 1;
    long tried = 0;
    long epoch = 0;
    bool leftBlocks = false;  // the try before this one, of the same point, left blocks behind
    for (long failAt = first;; failAt += (leftBlocks || ++tried % repeat != 0) ? 0 : stride) {
        const std::string point = name + " with library allocation " + std::to_string(failAt) + " failing";
        const auto seen = delegate->count();
        // VELKORA_SWEEP_TRACK=1 (with VELKORA_SWEEP_REPEAT): where the blocks that each try
        // left behind were made, once the same call made again has ended.
        const bool trackThisTry = std::getenv("VELKORA_SWEEP_TRACK") != nullptr && tried + 1 == repeat;
        if (trackThisTry) sweep::trackBlocks(true);
        sweep::setOwnBlockEpoch(++epoch);
        sweep::armLibraryAllocations(failAt);
        chosen->make();
        const bool prompt = !chosen->reports || delegate->waitForMore(seen, reportPatience());
        const bool quiet = waitUntilQuiet();
        made = sweep::disarmLibraryAllocations();
        sweep::setOwnBlockEpoch(0);
        if (!quiet) fail(point + ": the call's work never ended" + stillHeld());
        if (chosen->reports) {
            // A second report would come by now: the call's work has ended.
            const auto reports = delegate->since(seen);
            if (reports.size() != 1) {
                fail(point + ": reported " + std::to_string(reports.size()) + " times, not once: " + listed(reports));
            }
            if (!prompt) {
                fail(point + ": reported only after more than " + std::to_string(reportPatience().count()) +
                     " s, as " + listed(reports));
            }
            // The transport and its TLS library do not always say that they ran out of memory:
            // an exchange that failed inside them fails with their error (the README says so).
            const auto caller = sweep::failedAllocationCaller();
            const bool insideTransport = caller.starts_with("libcurl") || caller.starts_with("libssl") ||
                                         caller.starts_with("libcrypto") || caller.starts_with("libz");
            const bool transportError = reports[0].error.starts_with(std::string(NSURLErrorDomain) + " ");
            if (!isUnfailingResult(reports[0]) && !isOutOfMemoryError(reports[0].error) && !(insideTransport && transportError) &&
                !isResolverAnswer(reports[0].error)) {
                fail(point + ": reported " + reports[0].error + " (" + reports[0].detail +
                     "), neither its result nor an error that the README names for no memory (the allocation was "
                     "made in " + caller + ")");
            }
            const auto again = delegate->count();
            chosen->make();
            if (!delegate->waitForMore(again, reportPatience())) {
                fail(point + ": the same call made again was not reported within " +
                     std::to_string(reportPatience().count()) + " s");
            }
            if (!waitUntilQuiet()) fail(point + ": the same call made again never ended");
            const auto second = delegate->since(again);
            if (second.size() != 1 || !isUnfailingResult(second[0])) {
                fail(point + ": the same call made again was reported as " + listed(second) +
                     (gProbe ? " not as " + gProbe->expected : std::string()));
            }
        } else {
            trackWorks(point);
            // The configuration made in the failing try is the library's until the next
            // configure replaces it.
            const auto before = delegate->count();
            const auto* published = VelkoraManager::manager().remoteConfigurations().get();
            chosen->make();
            if (!waitUntilQuiet()) fail(point + ": the same call made again never ended");
            // Its reply is applied on a queue of its own once the fetch has left the SDK queue, and
            // replaces the one that the failing try may have published: wait for that.
            if (!waitFor([&] { return VelkoraManager::manager().remoteConfigurations().get() != published; })) {
                fail(point + ": the reply to the same call made again was never applied");
            }
            if (delegate->count() != before) fail(point + ": the same call made again reported");
        }
        delegate->forget();
        // A failure leaks nothing: once the call's work and the same call made again have
        // ended, nothing made during the failing try is held. A try can leave what is made once
        // (a store that grows to its size); a point that leaves blocks is tried again, and a leak
        // leaves them again.
        const long left = sweep::ownBlocksOf(epoch);
        if (left > 0 && leftBlocks) {
            fail(point + ": the library still holds " + std::to_string(left) +
                 " blocks made during the failing call's life, tried twice (VELKORA_SWEEP_POINT with "
                 "VELKORA_SWEEP_TRACK shows where they were made)");
        }
        leftBlocks = left > 0;
        if (trackThisTry) {
            std::this_thread::sleep_for(2500ms);  // report threads left idle end
            sweep::trackBlocks(false);
            sweep::writeTrackedBlocks(STDERR_FILENO);
        }
        if (verbose) {
            // What the points left behind, in heap blocks, and where the first try failed.
            std::fprintf(stderr, "live %ld own %ld left %ld at %ld\n", sweep::liveBlocks() - liveAtStart,
                         sweep::ownBlocks() - ownAtStart, left, failAt);
            if (tried == 1) sweep::writeFailedAllocationFrames(STDERR_FILENO);
        }
        if ((made < failAt || failAt + stride > last) && !leftBlocks) break;
    }
    std::fprintf(stderr, "points %ld\n", made);
    return 0;
}
