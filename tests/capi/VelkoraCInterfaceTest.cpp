// What a C caller cannot see for itself: the C++ values its arguments become, the settings it
// changed, and how the C delegate behaves across threads. The calls themselves are driven
// from C by tests/capi_c.

#include "capi/VelkoraCDelegate.hpp"
#include "capi/VelkoraCHandles.hpp"
#include "model/VelkoraConfigurationsAccess.hpp"

#include "support/Gate.hpp"
#include "support/ScopedSettings.hpp"
#include "support/TempDir.hpp"
#include "support/TestHooks.hpp"

#include <velkora/VelkoraSettings.hpp>
#include <velkora/velkora.h>

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

using namespace velkora;
using velkora::capi::VelkoraCDelegate;

namespace {

// Takes ownership of one C handle and hands it to `Free` when the scope ends, including on an
// early return from a failed ASSERT. Copying is deleted so that no two wrappers free the same
// handle.
template <class T, void (*Free)(T*)>
struct Owned {
    T* handle;
    explicit Owned(T* h) : handle(h) {}
    ~Owned() { Free(handle); }
    Owned(const Owned&) = delete;
    Owned& operator=(const Owned&) = delete;
    T* get() const { return handle; }
};

using Product = Owned<velkora_product, velkora_product_free>;
using Cart = Owned<velkora_cart, velkora_cart_free>;
using Configuration = Owned<velkora_configurations, velkora_configurations_free>;

// The item array has two entries, the second NULL, and the count is 2. The cart's first item must
// compare equal to the product's own value, and the second comes out as the default product.
TEST(CInterfaceRecords, CartsTakeTheirItemsAndAmountsAsGiven) {
    const char* categories[] = {"shoes"};
    Product shoe(velkora_product_create("sku-1", "p-1", 19.99, 24.5, "Acme", categories, 1, nullptr, nullptr, 0, 2));
    const velkora_product* items[] = {shoe.get(), nullptr};

    Cart cart(velkora_cart_create("cart-1", items, 2, 10.5, 9.5, 7));
    ASSERT_NE(cart.get(), nullptr);
    const VelkoraCart& value = cart.get()->value;
    EXPECT_EQ(value.cartId(), "cart-1");
    ASSERT_EQ(value.items().size(), 2u);
    EXPECT_EQ(value.items()[0], shoe.get()->value);
    // A NULL item is the empty product.
    EXPECT_EQ(value.items()[1], VelkoraProduct("", "", 0, 0, "", {}, std::nullopt, 0));
    EXPECT_EQ(value.total(), 10.5);
    EXPECT_EQ(value.subtotal(), 9.5);
    EXPECT_EQ(value.quantity(), 7);
    EXPECT_FALSE(value.discountValue());

    // Here the id and the item array are NULL but the count is 4. The expected cart has the empty
    // id and no items, so a NULL array is read as no items whatever the count. The amounts 1, 2
    // and 3 land as total, subtotal and quantity.
    Cart discounted(velkora_cart_create_with_discount(nullptr, nullptr, 4, 1, 2, 3, 0.75));
    EXPECT_EQ(discounted.get()->value, VelkoraCart("", {}, 1, 2, 3, 0.75));
}

// Each case gives the C arguments and the optional values expected back. `std::nullopt` means the
// member was absent, while an engaged empty string, map or vector means it was present but empty.
TEST(CInterfaceRecords, ConfigurationsTellAbsentFromEmpty) {
    struct Case {
        const char* name;
        const char* clientId;
        const char* tempClientId;
        const char* const* keys;
        const char* const* values;
        size_t attributeCount;
        const char* const* sources;
        size_t sourceCount;
        std::optional<std::string> expectedClientId;
        std::optional<std::string> expectedTempClientId;
        std::optional<std::map<std::string, std::string>> expectedAttributes;
        std::optional<std::vector<std::string>> expectedSources;
    };
    // The keys repeat "tier" and include a NULL. In the "given" case the pairs (tier, silver),
    // (NULL, x) and (tier, gold) become {tier: gold, "": x}: the later duplicate wins and a NULL
    // key becomes the empty text. The sources {email, NULL} become {"email", ""}.
    const char* keys[] = {"tier", nullptr, "tier"};
    const char* values[] = {"silver", "x", "gold"};
    const char* sources[] = {"email", nullptr};
    // The temp client id is kept only when the client id is NULL. With both NULL it falls back to
    // the visitor id "visitor", and once a client id is given, even "", it is absent. NULL key or
    // source arrays give absent members despite nonzero counts.
    const std::vector<Case> cases = {
        {"all absent", nullptr, nullptr, nullptr, nullptr, 0, nullptr, 0, std::nullopt, "visitor", std::nullopt,
         std::nullopt},
        {"absent despite counts", nullptr, "temp", nullptr, values, 3, nullptr, 2, std::nullopt, "temp",
         std::nullopt, std::nullopt},
        {"present and empty", "", nullptr, keys, values, 0, sources, 0, "", std::nullopt,
         std::map<std::string, std::string>{}, std::vector<std::string>{}},
        {"given", "client", "temp", keys, values, 3, sources, 2, "client", std::nullopt,
         std::map<std::string, std::string>{{"tier", "gold"}, {"", "x"}},
         std::vector<std::string>{"email", ""}},
        {"keys without values", nullptr, nullptr, keys, nullptr, 1, sources, 1, std::nullopt, "visitor",
         std::map<std::string, std::string>{{"tier", ""}}, std::vector<std::string>{"email"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Configuration configuration(velkora_configurations_create("acct", c.clientId, c.tempClientId, "visitor", true,
                                                                  c.keys, c.values, c.attributeCount, c.sources,
                                                                  c.sourceCount));
        ASSERT_NE(configuration.get(), nullptr);
        auto snapshot = VelkoraConfigurationsAccess::snapshot(configuration.get()->value);
        EXPECT_EQ(snapshot.accountId, "acct");
        EXPECT_TRUE(snapshot.isPreproduction);
        EXPECT_EQ(snapshot.retailerVisitor, "visitor");
        EXPECT_EQ(snapshot.clientId, c.expectedClientId);
        EXPECT_EQ(snapshot.tempClientId, c.expectedTempClientId);
        EXPECT_EQ(snapshot.attributes, c.expectedAttributes);
        EXPECT_EQ(snapshot.trafficSources, c.expectedSources);
    }
}

// Storage goes to a fresh temp folder, so the generated visitor id is written there only. Both
// configurations read the same 36-character id, so a NULL visitor reuses the stored one instead of
// making a new one each time.
TEST(CInterfaceRecords, ANullAccountIdIsEmptyAndANullVisitorIdIsTheStoredOne) {
    velkora::testing::TempDir folder;
    velkora::testing::ScopedSettings settings;
    settings.update([&](VelkoraSettings& s) { s.storageDirectory = folder.str(); });
    Configuration first(velkora_configurations_create(nullptr, nullptr, nullptr, nullptr, false, nullptr, nullptr, 0,
                                                      nullptr, 0));
    Configuration second(velkora_configurations_create("acct", nullptr, nullptr, nullptr, false, nullptr, nullptr, 0,
                                                       nullptr, 0));
    auto a = VelkoraConfigurationsAccess::snapshot(first.get()->value);
    auto b = VelkoraConfigurationsAccess::snapshot(second.get()->value);
    EXPECT_EQ(a.accountId, "");
    EXPECT_EQ(a.retailerVisitor.size(), 36u);
    EXPECT_EQ(b.retailerVisitor, a.retailerVisitor);
    EXPECT_EQ(a.tempClientId, a.retailerVisitor);
}

// Every setter runs, then each field is compared one by one. The last two checks show that fields
// no setter names, here systemName and preferredLanguages, keep their earlier values.
TEST(CInterfaceSettings, SettersChangeOnlyTheirOwnSetting) {
    velkora::testing::ScopedSettings scoped;
    const VelkoraSettings before = VelkoraSettings::current();

    velkora_settings_set_storage_directory("/tmp/store");
    velkora_settings_set_ca_file("/tmp/ca.pem");
    velkora_settings_set_default_server("127.0.0.1:8443");
    velkora_settings_set_preproduction_server("127.0.0.1:8444");
    velkora_settings_set_default_tracking_server("localhost:8445");
    velkora_settings_set_tolvermark("[::1]:8446");
    velkora_settings_set_reachability_probe_url("https://127.0.0.1:8443/");
    EXPECT_TRUE(velkora_settings_set_request_time_limit(2.5));
    EXPECT_TRUE(velkora_settings_set_maximum_reply_bytes(65536));

    VelkoraSettings expected = before;
    expected.storageDirectory = "/tmp/store";
    expected.caFile = "/tmp/ca.pem";
    expected.defaultServer = "127.0.0.1:8443";
    expected.preproductionServer = "127.0.0.1:8444";
    expected.defaultTrackingServer = "localhost:8445";
    expected.tolvermark = "[::1]:8446";
    expected.reachabilityProbeURL = "https://127.0.0.1:8443/";
    expected.requestTimeLimitSeconds = 2.5;
    expected.maximumReplyBytes = 65536;
    auto now = VelkoraSettings::current();
    EXPECT_EQ(now.storageDirectory, expected.storageDirectory);
    EXPECT_EQ(now.caFile, expected.caFile);
    EXPECT_EQ(now.defaultServer, expected.defaultServer);
    EXPECT_EQ(now.preproductionServer, expected.preproductionServer);
    EXPECT_EQ(now.defaultTrackingServer, expected.defaultTrackingServer);
    EXPECT_EQ(now.tolvermark, expected.tolvermark);
    EXPECT_EQ(now.reachabilityProbeURL, expected.reachabilityProbeURL);
    EXPECT_EQ(now.requestTimeLimitSeconds, expected.requestTimeLimitSeconds);
    EXPECT_EQ(now.maximumReplyBytes, expected.maximumReplyBytes);
    EXPECT_EQ(now.systemName, before.systemName);
    EXPECT_EQ(now.preferredLanguages, before.preferredLanguages);

    // NULL is the empty text; a refused time limit leaves the one in force.
    velkora_settings_set_ca_file(nullptr);
    velkora_settings_set_storage_directory(nullptr);
    // Zero, negatives, NaN and both infinities are all refused with false. The limit set above,
    // 2.5, stays in force.
    for (double refused : {0.0, -3.0, double(NAN), double(INFINITY), -double(INFINITY)}) {
        EXPECT_FALSE(velkora_settings_set_request_time_limit(refused)) << refused;
    }
    EXPECT_FALSE(velkora_settings_set_maximum_reply_bytes(0));
    now = VelkoraSettings::current();
    EXPECT_EQ(now.caFile, "");
    EXPECT_EQ(now.storageDirectory, "");
    EXPECT_EQ(now.requestTimeLimitSeconds, 2.5);
    EXPECT_EQ(now.maximumReplyBytes, 65536u);
}

// Two threads each update a different setting 200 times. A setter that wrote back a whole settings
// copy read before the other thread's write would undo that write. The final values must be each
// thread's last: host-199 and 200.
TEST(CInterfaceSettings, ConcurrentSettersAreNotLost) {
    velkora::testing::ScopedSettings scoped;
    std::thread hosts([] {
        for (int i = 0; i < 200; ++i) velkora_settings_set_default_server(("host-" + std::to_string(i)).c_str());
    });
    std::thread limits([] {
        for (int i = 1; i <= 200; ++i) velkora_settings_set_request_time_limit(i);
    });
    hosts.join();
    limits.join();
    auto now = VelkoraSettings::current();
    EXPECT_EQ(now.defaultServer, "host-199");
    EXPECT_EQ(now.requestTimeLimitSeconds, 200);
}

// ---- The C delegate ------------------------------------------------------------------------

struct Seen {
    // Guards every field below, since callbacks may arrive on other threads.
    std::mutex mutex;
    // Only the handle addresses are kept, to check which of the two was non-NULL; they are never
    // dereferenced after the callback returns.
    std::vector<std::pair<const void*, const void*>> calls;  // (response, error) handles
    std::vector<std::string> descriptions;
    // Set only when `keep` is true and an error arrives; the test must release it.
    const velkora_error* kept = nullptr;
    bool keep = false;
};

// The error's description is copied while the callback runs, because only a retained error may be
// used after the callback returns.
void trackInto(void* context, const velkora_track_response* response, const velkora_error* error) {
    auto& seen = *static_cast<Seen*>(context);
    std::lock_guard lock(seen.mutex);
    seen.calls.emplace_back(response, error);
    seen.descriptions.emplace_back(error ? velkora_error_localized_description(error) : "");
    if (seen.keep && error) seen.kept = velkora_error_retain(error);
}

// Records the incentive id as text, or "" for a NULL response, so a test can check which reply
// arrived.
void incentiveInto(void* context, const velkora_incentive_response* response, const velkora_error* error) {
    auto& seen = *static_cast<Seen*>(context);
    std::lock_guard lock(seen.mutex);
    seen.calls.emplace_back(response, error);
    seen.descriptions.emplace_back(
        response ? std::to_string(velkora_incentive_response_incentive_id(response)) : "");
}

// The error is given domain, code 7 and a localized description, so the description and retain
// tests have known values to compare against.
const NSError kError("Some.Domain", 7, {{NSLocalizedDescriptionKey, "went wrong"}});

// The first two calls fill only one of response and error each. The delegate built with NULL
// callbacks must drop both reports, so the count stays at 3.
TEST(CInterfaceDelegate, EachCallbackGetsItsOwnReportAndNullCallbacksNone) {
    Seen seen;
    VelkoraCDelegate both(velkora_delegate{&seen, trackInto, incentiveInto});
    both.trackResult(std::make_shared<const VelkoraTrackResponse>(), std::nullopt);
    both.trackResult(nullptr, kError);
    both.getIncentiveResult(VelkoraIncentiveResponse::fromJSON(R"({"expirationDate": 1, "incentiveId": 9})"),
                            std::nullopt);
    ASSERT_EQ(seen.calls.size(), 3u);
    EXPECT_TRUE(seen.calls[0].first != nullptr && seen.calls[0].second == nullptr);
    EXPECT_TRUE(seen.calls[1].first == nullptr && seen.calls[1].second != nullptr);
    EXPECT_EQ(seen.descriptions[1], "went wrong");
    EXPECT_EQ(seen.descriptions[2], "9");

    VelkoraCDelegate none(velkora_delegate{&seen, nullptr, nullptr});
    none.trackResult(nullptr, kError);
    none.getIncentiveResult(nullptr, kError);
    EXPECT_EQ(seen.calls.size(), 3u);
}

// Retaining inside the callback lets the domain, code and user info be read after it returns. The
// final release balances that retain.
TEST(CInterfaceDelegate, ARetainedErrorOutlivesTheCallback) {
    Seen seen;
    seen.keep = true;
    VelkoraCDelegate delegate(velkora_delegate{&seen, trackInto, nullptr});
    delegate.trackResult(nullptr, kError);
    ASSERT_NE(seen.kept, nullptr);
    EXPECT_STREQ(velkora_error_domain(seen.kept), "Some.Domain");
    EXPECT_EQ(velkora_error_code(seen.kept), 7);
    EXPECT_STREQ(velkora_error_user_info_value(seen.kept, NSLocalizedDescriptionKey), "went wrong");
    velkora_error_release(seen.kept);
}

// The track callback throws, yet trackResult must not let the exception out. The later incentive
// report must still be delivered once.
TEST(CInterfaceDelegate, AThrowingCallbackDoesNotReachTheLibrary) {
    auto thrower = [](void*, const velkora_track_response*, const velkora_error*) {
        throw std::runtime_error("from the host");
    };
    int calls = 0;
    auto counter = [](void* context, const velkora_incentive_response*, const velkora_error*) {
        ++*static_cast<int*>(context);
    };
    VelkoraCDelegate delegate(velkora_delegate{&calls, thrower, counter});
    EXPECT_NO_THROW(delegate.trackResult(nullptr, kError));
    delegate.getIncentiveResult(nullptr, kError);
    EXPECT_EQ(calls, 1);
}

// The reporter is held inside the callback until `released` is set. Revoke runs meanwhile on
// another thread and must return only after the callback has finished, so `finishedWhenRevoked`
// reads true. Once revoked, another report calls nothing, so `calls` stays 1.
TEST(CInterfaceDelegate, RevokeWaitsForACallbackOnAnotherThreadThenStopsAll) {
    struct Gate {
        std::mutex mutex;
        std::condition_variable changed;
        bool entered = false;
        bool released = false;
        std::atomic<bool> finished{false};
        std::atomic<int> calls{0};
    } gate;
    auto blocking = [](void* context, const velkora_track_response*, const velkora_error*) {
        auto& g = *static_cast<Gate*>(context);
        ++g.calls;
        std::unique_lock lock(g.mutex);
        g.entered = true;
        g.changed.notify_all();
        g.changed.wait(lock, [&] { return g.released; });
        g.finished = true;
    };
    auto delegate = std::make_shared<VelkoraCDelegate>(velkora_delegate{&gate, blocking, nullptr});

    std::thread reporter([&] { delegate->trackResult(nullptr, kError); });
    {
        std::unique_lock lock(gate.mutex);
        gate.changed.wait(lock, [&] { return gate.entered; });
    }
    std::atomic<bool> finishedWhenRevoked{false};
    std::thread revoker([&] {
        delegate->revoke();
        finishedWhenRevoked = gate.finished.load();
    });
    // The sleep only makes it likely that revoke is already waiting. If it had not started yet,
    // the check still holds because the callback would already be done.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // let revoke start waiting
    {
        std::lock_guard lock(gate.mutex);
        gate.released = true;
    }
    gate.changed.notify_all();
    revoker.join();
    reporter.join();
    EXPECT_TRUE(finishedWhenRevoked);

    delegate->trackResult(nullptr, kError);
    EXPECT_EQ(gate.calls, 1);
}

// Each callback waits until both are running, then revokes the delegate. If revoke from a callback
// waited for every running callback, each would wait for the other forever, and the 20-second wait
// below turns that into a failure.
TEST(CInterfaceDelegate, TwoCallbacksRevokingAtOnceDoNotWaitForEachOther) {
    // Kept alive past a failed (deadlocked) run, whose threads never end.
    struct Shared {
        std::mutex mutex;
        std::condition_variable changed;
        int inside = 0;
        std::atomic<int> revoked{0};
        std::shared_ptr<VelkoraCDelegate> delegate;
    };
    auto shared = std::make_shared<Shared>();
    auto revoking = [](void* context, const velkora_track_response*, const velkora_error*) {
        auto& s = *static_cast<Shared*>(context);
        {
            // Both callbacks are running before either replaces the delegate.
            std::unique_lock lock(s.mutex);
            ++s.inside;
            s.changed.notify_all();
            // The wait is bounded, so a callback that arrives alone still goes on after 20 seconds
            // instead of hanging.
            s.changed.wait_for(lock, std::chrono::seconds(20), [&] { return s.inside == 2; });
        }
        s.delegate->revoke();
        ++s.revoked;
        s.changed.notify_all();
    };
    shared->delegate = std::make_shared<VelkoraCDelegate>(velkora_delegate{shared.get(), revoking, nullptr});
    for (int i = 0; i < 2; ++i) {
        std::thread([shared] { shared->delegate->trackResult(nullptr, kError); }).detach();
    }
    std::unique_lock lock(shared->mutex);
    const bool bothReturned =
        shared->changed.wait_for(lock, std::chrono::seconds(20), [&] { return shared->revoked == 2; });
    lock.unlock();
    ASSERT_TRUE(bothReturned) << "revoke calls from two callbacks waited for each other";
    shared->delegate->trackResult(nullptr, kError);  // revoked: not called
    EXPECT_EQ(shared->revoked, 2);
    // The callbacks' threads may still be leaving trackResult: they hold `shared` themselves.
}

// The callback revokes its own delegate. That must return at once rather than wait for the
// callback it is inside, and the second report is not delivered.
TEST(CInterfaceDelegate, RevokeFromInsideACallbackDoesNotWaitForItself) {
    struct Context {
        VelkoraCDelegate* self = nullptr;
        int calls = 0;
    } context;
    auto revoking = [](void* c, const velkora_track_response*, const velkora_error*) {
        auto& ctx = *static_cast<Context*>(c);
        ++ctx.calls;
        ctx.self->revoke();
    };
    VelkoraCDelegate delegate(velkora_delegate{&context, revoking, nullptr});
    context.self = &delegate;
    delegate.trackResult(nullptr, kError);
    delegate.trackResult(nullptr, kError);
    EXPECT_EQ(context.calls, 1);
}

// A thread forks inside a callback while another thread replaces that delegate and is in the
// middle of revoke(), waiting for the callback: the child's one thread must return from the
// callback without waiting for anything the replacing thread had when the process forked.
namespace forked_in_callback {

// Each gate is opened once by one thread and waited on by another, which orders the callback, the
// revoke and the fork.
velkora::testing::Gate inCallback;     // the callback runs
velkora::testing::Gate revokeStarted;  // the replacing thread is in revoke, held there
velkora::testing::Gate revokeReleased;
// Stays -1 until the fork. The parent then sees the child's pid and the child sees 0, and the test
// polls this value to know that the fork happened.
std::atomic<pid_t> forked{-1};         // 0 in the child

// Forks only once the replacing thread is held inside revoke. A failed wait returns without
// forking, and the test then fails because `child` never goes above 0.
void forkHere(void*, const velkora_incentive_response*, const velkora_error*) {
    inCallback.open();
    if (!revokeStarted.wait()) return;
    forked = ::fork();
}

// Installed as the revoke hook, it reports that revoke has started and then blocks. The replacer
// is therefore still in revoke, holding whatever revoke holds, at the moment of the fork.
void holdRevoke() {
    revokeStarted.open();
    revokeReleased.wait();
}

// The child's status when it ended within `limit`; killed and none otherwise.
std::optional<int> awaitChild(pid_t child, std::chrono::seconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    int status = 0;
    while (::waitpid(child, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(child, SIGKILL);
            ::waitpid(child, &status, 0);
            return std::nullopt;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return status;
}

}  // namespace forked_in_callback

// The order of events is: the reporter enters the callback, the replacer starts revoke and stops
// in the hook, and then the callback forks. The child carries only the reporter's thread and must
// get back from the callback and the call on its own.
TEST(CInterfaceDelegate, AChildForkedInACallbackReturnsFromItWhileTheParentRevokesTheDelegate) {
    using namespace forked_in_callback;
    VELKORA_SKIP_WITHOUT_TEST_HOOKS();
    VelkoraCDelegate::setRevokeHookForTests(holdRevoke);
    const velkora_delegate callbacks{nullptr, nullptr, forkHere};
    velkora_set_delegate(&callbacks);

    std::thread reporter([] {
        // A page kind without a case is refused on the calling thread, through the callback.
        velkora_get_incentive(nullptr, 3);
        // `_exit` ends the child at once, so the gtest teardown and atexit handlers copied from
        // the parent never run there.
        if (forked == 0) ::_exit(0);  // the child, back from the callback and the call
    });
    ASSERT_TRUE(inCallback.wait());
    std::thread replacer([] { velkora_set_delegate(nullptr); });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // Waits up to 20 seconds for the callback to fork; if it never does, `forked` stays -1 and the
    // checks below report it.
    while (forked == -1 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    const pid_t child = forked;
    std::optional<int> status;
    if (child > 0) status = awaitChild(child, std::chrono::seconds(10));
    // The revoke is released only after the child has been awaited, so the child cannot depend on
    // the parent finishing revoke. Releasing it before the assertions lets both threads be joined
    // even when the checks fail.
    revokeReleased.open();
    replacer.join();
    reporter.join();
    // The hook is cleared before any assertion can return early, so later tests run revoke without
    // it.
    VelkoraCDelegate::setRevokeHookForTests(nullptr);

    ASSERT_GT(child, 0) << "the callback did not fork";
    ASSERT_TRUE(status.has_value()) << "the child hung returning from the callback";
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << "the child ended with status " << *status;
}

}  // namespace
