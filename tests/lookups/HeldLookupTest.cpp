// Name lookups that never end. This program replaces getaddrinfo: a name under "held.test" is
// looked up by a stand-in that says so and then waits for good, as behind a name server that
// drops every query; every other name goes to the system's resolver. Each test runs in a
// child process with an alarm, so a wait for the lookup fails the test instead of hanging it.

#include "platform/http/HttpTestHelpers.hpp"
#include "platform/http/TransferEngine.hpp"
#include "support/TestHooks.hpp"

#include <velkora/VelkoraSettings.hpp>

#include <gtest/gtest.h>

#include <curl/curl.h>

#include <dlfcn.h>
#include <netdb.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <future>
#include <mutex>
#include <string_view>
#include <thread>

namespace {

struct HeldLookups {
    std::mutex mutex;
    std::condition_variable changed;
    int begun = 0;
    std::chrono::steady_clock::time_point firstBegunAt;
};

HeldLookups& heldLookups() {
    static auto* held = new HeldLookups();  // never destroyed: held lookups outlive every test
    return *held;
}

bool held(const char* name) {
    const std::string_view text(name);
    return text == "held.test" || text.ends_with(".held.test");
}

using LookupFunction = int (*)(const char*, const char*, const addrinfo*, addrinfo**);

}  // namespace

extern "C" int getaddrinfo(const char* name, const char* service, const addrinfo* hints, addrinfo** result) {
    if (name != nullptr && held(name)) {
        auto& lookups = heldLookups();
        std::unique_lock lock(lookups.mutex);
        if (lookups.begun++ == 0) lookups.firstBegunAt = std::chrono::steady_clock::now();
        lookups.changed.notify_all();
        lookups.changed.wait(lock, [] { return false; });
    }
    // The next definition: libc's, or a sanitizer runtime's interceptor.
    static const auto next = reinterpret_cast<LookupFunction>(::dlsym(RTLD_NEXT, "getaddrinfo"));
    return next(name, service, hints, result);
}

namespace velkora::testing {
namespace {

using platform::DataResponse;
using platform::Session;
using platform::URLError;
using platform::URLString;

constexpr double kShortTimeLimitSeconds = 0.05;

// A transfer that ends during its lookup leaves the lookup behind only with the transport's quick
// exit (libcurl 7.87) and a resolver on threads of its own; otherwise it waits for the lookup.
bool transportLeavesLookupsBehind() {
#if LIBCURL_VERSION_NUM >= 0x075700
    const auto* info = curl_version_info(CURLVERSION_NOW);
    return info->version_num >= 0x075700 && (info->features & CURL_VERSION_ASYNCHDNS) != 0;
#else
    return false;
#endif
}

#define VELKORA_SKIP_UNLESS_LOOKUPS_ARE_LEFT_BEHIND()                                                    \
    if (!transportLeavesLookupsBehind())                                                              \
    GTEST_SKIP() << "this libcurl makes a transfer that ends wait for its name lookup (it needs 7.87 or " \
                    "later, with an asynchronous resolver)"

void awaitLookupsBegun(int count) {
    auto& lookups = heldLookups();
    std::unique_lock lock(lookups.mutex);
    lookups.changed.wait(lock, [&] { return lookups.begun >= count; });
}

void useTimeLimit(double seconds) {
    auto settings = VelkoraSettings::current();
    settings.caFile = StubServices::caFile();
    settings.requestTimeLimitSeconds = seconds;
    VelkoraSettings::set(settings);
}

DataResponse responseOf(const std::shared_ptr<platform::DataRequest>& request) {
    std::promise<DataResponse> promise;
    auto future = promise.get_future();
    request->response(nullptr, [&promise](const DataResponse& response) { promise.set_value(response); });
    return future.get();  // the child's alarm ends a wait that never ends
}

TEST(HeldLookupTest, TransfersEndAndOthersGoOnWhileLookupsAreHeld) {
    VELKORA_SKIP_UNLESS_LOOKUPS_ARE_LEFT_BEHIND();
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            ::alarm(60);
            StubServices services;
            services.reply("/ok", StubReply::text(200, "fine"));
            useTimeLimit(kShortTimeLimitSeconds);
            const auto stuck = Session::shared()->request(URLString("https://slow.held.test/"));
            // Its lookup never ends; the transfer must end at its time limit all the same.
            if (urlErrorCode(responseOf(stuck)) != URLError::timedOut) std::_Exit(3);
            awaitLookupsBegun(1);  // held from now on, if the time limit came first
            useTimeLimit(60);
            const auto response = responseOf(Session::shared()->request(URLString(services.url("/ok"))));
            if (response.error || !response.response || response.response->statusCode() != 200) std::_Exit(5);
            // A transfer cancelled during its lookup ends too.
            const auto cancelled = Session::shared()->request(URLString("https://other.held.test/"));
            awaitLookupsBegun(2);
            cancelled->cancel();
            if (urlErrorCode(responseOf(cancelled)) != URLError::cancelled) std::_Exit(6);
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

// Holds the network thread in the second step of the transport with a transfer under way (the
// first began its lookup) until the lookup is held, exit has begun and the transfer's time limit
// has passed: the step then ends the transfer while its lookup is held, and exit waits for it.
void holdSecondStep(std::size_t transfersUnderWay) {
    auto& step = HeldStep::shared();
    std::unique_lock lock(step.mutex);
    if (transfersUnderWay == 0 || ++step.steps != 2) return;
    step.holding = true;
    step.changed.notify_all();
    step.changed.wait(lock, [&] { return step.exitBegun; });
    lock.unlock();
    awaitLookupsBegun(1);
    // The transfer's time limit counts from before its lookup began.
    const auto limit = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(kShortTimeLimitSeconds));
    std::this_thread::sleep_until(heldLookups().firstBegunAt + limit + std::chrono::milliseconds(2));
    lock.lock();
    step.holding = false;
}

TEST(HeldLookupTest, ExitDuringAHeldLookupEndsAtOnce) {
    VELKORA_SKIP_WITHOUT_TEST_HOOKS();
    VELKORA_SKIP_UNLESS_LOOKUPS_ARE_LEFT_BEHIND();
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            ::alarm(60);
            platform::TransferEngine::setTransportStepHookForTests(&holdSecondStep);
            useTimeLimit(kShortTimeLimitSeconds);
            const auto stuck = Session::shared()->request(URLString("https://slow.held.test/"));
            awaitLookupsBegun(1);
            HeldStep::markExitBegunFirst();
            HeldStep::shared().awaitHolding();
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace velkora::testing
