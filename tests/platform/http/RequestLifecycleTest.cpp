#include "HttpTestHelpers.hpp"

#include "platform/http/TransferEngine.hpp"
#include "platform/notifications/NotificationCenter.hpp"
#include "support/TestHooks.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace {
// A forked child keeps the records of its parent's threads but not their stacks, so the leak
// check at its exit reports what only those threads held. Set in such a child.
std::atomic<bool> skipLeakCheck{false};
}  // namespace

extern "C" int __lsan_is_turned_off() { return skipLeakCheck ? 1 : 0; }

namespace velkora::testing {
namespace {

using platform::Data;
using platform::DataRequest;
using platform::NotificationCenter;
using platform::Request;
using platform::RequestNotification;
using platform::Session;
using platform::URLError;
using platform::URLString;

// Records the request notifications of the default centre while it lives.
class TaskNotifications {
public:
    struct Event {
        std::string name;
        std::uint64_t task = 0;
        std::optional<Data> responseData;
    };

    TaskNotifications() {
        for (const char* name : {RequestNotification::didResume, RequestNotification::didSuspend,
                                 RequestNotification::didCancel, RequestNotification::didComplete}) {
            tokens_.push_back(NotificationCenter::defaultCenter().addObserver(
                name, [state = state_](const platform::Notification& n) {
                    const auto* task = n.value<std::shared_ptr<Request>>(RequestNotification::taskKey);
                    Event event{n.name, task && *task ? (*task)->id() : 0, std::nullopt};
                    if (const auto* data = n.value<Data>(RequestNotification::responseDataKey))
                        event.responseData = *data;
                    std::lock_guard lock(state->mutex);
                    state->events.push_back(std::move(event));
                }));
        }
    }
    ~TaskNotifications() {
        for (const auto& token : tokens_) NotificationCenter::defaultCenter().removeObserver(token);
    }

    std::vector<Event> eventsOf(const Request& request) const {
        std::lock_guard lock(state_->mutex);
        std::vector<Event> events;
        for (const auto& e : state_->events) {
            if (e.task == request.id()) events.push_back(e);
        }
        return events;
    }
    std::vector<std::string> namesOf(const Request& request) const {
        std::vector<std::string> names;
        for (const auto& e : eventsOf(request)) names.push_back(e.name);
        return names;
    }

private:
    struct State {
        std::mutex mutex;
        std::vector<Event> events;
    };
    std::shared_ptr<State> state_ = std::make_shared<State>();
    std::vector<NotificationCenter::Token> tokens_;
};

// Counts the completions of one request.
struct Completions {
    std::shared_ptr<std::atomic<int>> count = std::make_shared<std::atomic<int>>(0);
    std::shared_ptr<std::promise<platform::DataResponse>> first =
        std::make_shared<std::promise<platform::DataResponse>>();
    std::future<platform::DataResponse> future = first->get_future();

    void attach(DataRequest& request, const std::shared_ptr<platform::DispatchQueue>& queue) {
        request.response(queue, [count = count, first = first](const platform::DataResponse& r) {
            if (count->fetch_add(1) == 0) first->set_value(r);
        });
    }
    platform::DataResponse wait() {
        if (future.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
            ADD_FAILURE() << "no completion";
            return {};
        }
        return future.get();
    }
};

class RequestLifecycleTest : public StubSessionTest {
protected:
    // Lets anything still queued for the network thread and `queue_` happen: one more full
    // exchange passes through both after it.
    void settle() {
        services_.reply("/settle", StubReply::empty(204));
        auto response = awaitResponse(Session().request(URLString(services_.url("/settle"))), queue_);
        EXPECT_FALSE(response.error.has_value());
        queue_->sync([] {});
    }
};

TEST_F(RequestLifecycleTest, NotificationsCarryTheTaskAndTheBody) {
    services_.reply("/notes", StubReply::json(200, R"({"n":"data"})"));
    TaskNotifications notes;
    Session session(Session::defaultHTTPHeaders(), /*startRequestsImmediately=*/false);
    auto request = session.request(URLString(services_.url("/notes")));
    EXPECT_EQ(request->state(), Request::State::initialized);
    request->resume();
    request->suspend();
    EXPECT_EQ(request->state(), Request::State::suspended);
    request->suspend();  // no effect: already suspended
    request->resume();
    auto response = awaitResponse(request, queue_);
    ASSERT_FALSE(response.error.has_value());
    EXPECT_EQ(text(*response.data), R"({"n":"data"})");

    const auto events = notes.eventsOf(*request);
    ASSERT_EQ(events.size(), 4u);
    EXPECT_EQ(events[0].name, RequestNotification::didResume);
    EXPECT_EQ(events[1].name, RequestNotification::didSuspend);
    EXPECT_EQ(events[2].name, RequestNotification::didResume);
    EXPECT_EQ(events[3].name, RequestNotification::didComplete);
    ASSERT_TRUE(events[3].responseData.has_value());
    EXPECT_EQ(text(*events[3].responseData), R"({"n":"data"})");
    for (int i = 0; i < 3; ++i) EXPECT_FALSE(events[i].responseData.has_value());
}

TEST_F(RequestLifecycleTest, SuspendedRequestHoldsItsOutcomeUntilResumed) {
    // The replies wait a little, so the suspension takes effect before they can end the
    // transfer even when this thread is descheduled between resume and suspend.
    const std::pair<const char*, StubReply> cases[] = {
        {"/held-body", StubReply::json(200, R"({"held":true})").after(std::chrono::milliseconds(150))},
        {"/held-empty", StubReply::empty(204).after(std::chrono::milliseconds(150))},
    };
    Session session(Session::defaultHTTPHeaders(), /*startRequestsImmediately=*/false);
    for (const auto& [path, reply] : cases) {
        SCOPED_TRACE(path);
        services_.reply(path, reply);
        auto request = session.request(URLString(services_.url(path)));
        Completions completions;
        completions.attach(*request, queue_);
        request->resume();
        request->suspend();
        ASSERT_TRUE(services_.waitForRequests(path, 1));
        // The reply is on its way or in; a suspended request must not hand it over.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        EXPECT_EQ(request->state(), Request::State::suspended);
        EXPECT_FALSE(request->result());
        EXPECT_EQ(completions.count->load(), 0);
        request->resume();
        auto response = completions.wait();
        ASSERT_FALSE(response.error.has_value());
        EXPECT_EQ(text(*response.data), reply.body);
    }
}

TEST_F(RequestLifecycleTest, NotificationTaskIsTheRequestItself) {
    services_.reply("/same", StubReply::empty(204));
    std::mutex mutex;
    std::vector<std::shared_ptr<Request>> tasks;
    auto token = NotificationCenter::defaultCenter().addObserver(
        std::string(RequestNotification::didComplete), [&](const platform::Notification& n) {
            if (const auto* task = n.value<std::shared_ptr<Request>>(RequestNotification::taskKey)) {
                std::lock_guard lock(mutex);
                tasks.push_back(*task);
            }
        });
    Session session;
    auto request = session.request(URLString(services_.url("/same")));
    auto response = awaitResponse(request, queue_);
    NotificationCenter::defaultCenter().removeObserver(token);
    ASSERT_FALSE(response.error.has_value());
    EXPECT_TRUE(response.data.has_value() && response.data->empty());
    std::lock_guard lock(mutex);
    EXPECT_NE(std::find(tasks.begin(), tasks.end(), std::static_pointer_cast<Request>(request)), tasks.end());
}

TEST_F(RequestLifecycleTest, CancelDuringTransferCompletesOnceWithCancelled) {
    services_.reply("/stall", StubReply::stall());
    TaskNotifications notes;
    Session session;
    auto request = session.request(URLString(services_.url("/stall")));
    Completions completions;
    completions.attach(*request, queue_);
    ASSERT_TRUE(services_.waitForRequests("/stall", 1));
    request->cancel();
    request->cancel();  // only the first counts

    auto response = completions.wait();
    EXPECT_EQ(urlErrorCode(response), URLError::cancelled);
    EXPECT_EQ(response.error->bridged().code(), -999);
    EXPECT_FALSE(response.response);
    EXPECT_FALSE(response.data.has_value());
    EXPECT_TRUE(request->isCancelled());
    EXPECT_EQ(request->state(), Request::State::finished);
    settle();
    EXPECT_EQ(completions.count->load(), 1);
    EXPECT_EQ(notes.namesOf(*request),
              (std::vector<std::string>{RequestNotification::didResume, RequestNotification::didCancel,
                                        RequestNotification::didComplete}));
}

TEST_F(RequestLifecycleTest, CancelBeforeTransferSendsNothing) {
    services_.reply("/never", StubReply::json(200, "{}"));
    TaskNotifications notes;
    Session session(Session::defaultHTTPHeaders(), /*startRequestsImmediately=*/false);
    auto request = session.request(URLString(services_.url("/never")));
    Completions completions;
    completions.attach(*request, queue_);
    request->cancel();
    request->resume();  // too late: a cancelled request does not start

    auto response = completions.wait();
    EXPECT_EQ(urlErrorCode(response), URLError::cancelled);
    settle();
    EXPECT_EQ(completions.count->load(), 1);
    EXPECT_TRUE(services_.requests("/never").empty());
    EXPECT_EQ(notes.namesOf(*request),
              (std::vector<std::string>{RequestNotification::didCancel, RequestNotification::didComplete}));
}

TEST_F(RequestLifecycleTest, CancelRightAfterStartGivesCancelled) {
    services_.reply("/stall", StubReply::stall());
    Session session;
    auto request = session.request(URLString(services_.url("/stall")));
    request->cancel();
    Completions completions;
    completions.attach(*request, queue_);  // attached after the cancel: still called once
    EXPECT_EQ(urlErrorCode(completions.wait()), URLError::cancelled);
    settle();
    EXPECT_EQ(completions.count->load(), 1);
}

TEST_F(RequestLifecycleTest, CancelAfterCompletionChangesNothing) {
    services_.reply("/done", StubReply::json(200, "[]"));
    TaskNotifications notes;
    Session session;
    auto request = session.request(URLString(services_.url("/done")));
    Completions completions;
    completions.attach(*request, queue_);
    ASSERT_FALSE(completions.wait().error.has_value());
    request->cancel();
    settle();
    EXPECT_EQ(completions.count->load(), 1);
    EXPECT_FALSE(request->isCancelled());
    ASSERT_TRUE(request->result());
    EXPECT_FALSE(request->result()->error.has_value());
    EXPECT_EQ(notes.namesOf(*request),
              (std::vector<std::string>{RequestNotification::didResume, RequestNotification::didComplete}));
}

TEST_F(RequestLifecycleTest, EveryCompletionAddedIsCalledOnce) {
    services_.reply("/twice", StubReply::json(200, "1"));
    Session session;
    auto request = session.request(URLString(services_.url("/twice")));
    Completions before;
    before.attach(*request, queue_);
    ASSERT_FALSE(before.wait().error.has_value());
    Completions after;  // added once the request has finished
    after.attach(*request, nullptr);
    EXPECT_EQ(text(*after.wait().data), "1");
    settle();
    EXPECT_EQ(before.count->load(), 1);
    EXPECT_EQ(after.count->load(), 1);
}

TEST_F(RequestLifecycleTest, CompletionArrivesAfterTheCallerDroppedTheRequest) {
    services_.reply("/slow", StubReply::json(200, R"({"late":true})").after(std::chrono::milliseconds(200)));
    Session session;
    std::weak_ptr<DataRequest> weak;
    Completions completions;
    {
        auto request = session.request(URLString(services_.url("/slow")));
        completions.attach(*request, queue_);
        weak = request;
    }
    auto response = completions.wait();
    ASSERT_FALSE(response.error.has_value());
    EXPECT_EQ(text(*response.data), R"({"late":true})");
    // Once delivered, nothing keeps the request alive.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!weak.expired() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_TRUE(weak.expired());
}

TEST_F(RequestLifecycleTest, SuspendedRequestStillEndsAtItsTimeLimit) {
    settings_.update([](VelkoraSettings& s) { s.requestTimeLimitSeconds = 0.5; });
    services_.reply("/held", StubReply::json(200, "{}").after(std::chrono::milliseconds(100)));
    Session session(Session::defaultHTTPHeaders(), /*startRequestsImmediately=*/false);
    Completions completions;
    {
        auto request = session.request(URLString(services_.url("/held")));
        completions.attach(*request, queue_);
        request->resume();
        request->suspend();
    }  // dropped while suspended
    EXPECT_EQ(urlErrorCode(completions.wait()), URLError::timedOut);
}

TEST_F(RequestLifecycleTest, RequestsMadeAndCancelledFromManyThreadsCompleteOnce) {
    services_.reply("/fast", StubReply::json(200, R"({"fast":1})"));
    services_.reply("/stall", StubReply::stall());
    constexpr int kThreads = 4;
    constexpr int kPerThread = 8;

    struct Outcome {
        int completions = 0;
        std::int64_t code = 0;
        int status = 0;
        bool cancelled = false;
    };
    std::mutex mutex;
    std::condition_variable changed;
    std::map<std::uint64_t, Outcome> outcomes;
    int finished = 0;

    Session session;
    std::vector<std::shared_ptr<DataRequest>> toCancel;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kPerThread; ++i) {
                const bool cancel = i % 2 == 1;
                auto request = session.request(URLString(services_.url(cancel ? "/stall" : "/fast")));
                {
                    std::lock_guard lock(mutex);
                    outcomes[request->id()].cancelled = cancel;
                }
                request->response(t % 2 ? queue_ : nullptr, [&, id = request->id()](const platform::DataResponse& r) {
                    std::lock_guard lock(mutex);
                    auto& outcome = outcomes[id];
                    ++outcome.completions;
                    outcome.code = urlErrorCode(r);
                    outcome.status = r.response ? r.response->statusCode() : 0;
                    ++finished;
                    changed.notify_all();
                });
                if (cancel) {
                    if (t % 2) {
                        request->cancel();  // by the thread that made it
                    } else {
                        std::lock_guard lock(mutex);
                        toCancel.push_back(request);  // by another thread
                    }
                }
            }
        });
    }
    std::thread canceller([&] {
        for (;;) {
            std::vector<std::shared_ptr<DataRequest>> batch;
            {
                std::unique_lock lock(mutex);
                changed.wait_for(lock, std::chrono::milliseconds(5));
                batch.swap(toCancel);
                if (batch.empty() && finished == kThreads * kPerThread) return;
            }
            for (auto& request : batch) request->cancel();
        }
    });
    for (auto& thread : threads) thread.join();
    {
        std::unique_lock lock(mutex);
        ASSERT_TRUE(
            changed.wait_for(lock, std::chrono::seconds(60), [&] { return finished == kThreads * kPerThread; }));
    }
    canceller.join();
    settle();
    platform::DispatchQueue::main()->sync([] {});

    std::lock_guard lock(mutex);
    ASSERT_EQ(outcomes.size(), static_cast<std::size_t>(kThreads * kPerThread));
    for (const auto& [id, outcome] : outcomes) {
        SCOPED_TRACE(id);
        EXPECT_EQ(outcome.completions, 1);
        if (outcome.cancelled) {
            EXPECT_EQ(outcome.code, URLError::cancelled);
        } else {
            EXPECT_EQ(outcome.code, 0);
            EXPECT_EQ(outcome.status, 200);
        }
    }
}

// The helpers below run in the child of a death test: a failed step ends it at once with its
// own status, which the test's verdict names.

// A listener on loopback that never answers: transfers to it wait in their secure handshake.
int stallingListener(std::string& url) {
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(listener, reinterpret_cast<sockaddr*>(&address), length) != 0 || ::listen(listener, 16) != 0 ||
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        std::_Exit(3);
    }
    url = "https://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/stall";
    return listener;
}

// Until `count` connections to the listener have sent their first handshake bytes.
void awaitHandshakes(int listener, int count) {
    auto ready = [](int socket) {
        pollfd watched{socket, POLLIN, 0};
        if (::poll(&watched, 1, 60'000) != 1) std::_Exit(6);
    };
    for (int i = 0; i < count; ++i) {
        ready(listener);
        const int connection = ::accept(listener, nullptr, nullptr);
        if (connection < 0) std::_Exit(6);
        ready(connection);  // left open and unanswered
    }
}

std::vector<std::shared_ptr<DataRequest>> requestsThatMustNotEnd(const std::string& url, int count) {
    std::vector<std::shared_ptr<DataRequest>> requests;
    for (int i = 0; i < count; ++i) {
        requests.push_back(Session::shared()->request(URLString(url)));
        requests.back()->response(nullptr, [](const platform::DataResponse&) { std::_Exit(4); });
    }
    return requests;
}

TEST(RequestExitTest, ProcessExitsCleanlyWithRequestsInFlight) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            std::string url;
            const int listener = stallingListener(url);
            const auto requests = requestsThatMustNotEnd(url, 3);
            awaitHandshakes(listener, 3);
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

// Holds the network thread inside a step of the transport, once transfers are under way, from
// before exit begins until well after: the thread's TLS work must not lose the TLS layer to
// exit, however long a starved thread takes over it.
void holdStep(std::size_t transfersUnderWay) {
    auto& held = HeldStep::shared();
    std::unique_lock lock(held.mutex);
    if (transfersUnderWay == 0 || held.over) return;
    held.holding = true;
    held.changed.notify_all();
    held.changed.wait(lock, [&] { return held.exitBegun; });
    // Seconds, as a starved thread can take over one step: exit must still wait for it.
    held.changed.wait_for(lock, std::chrono::seconds(4), [] { return false; });
    held.holding = false;
    held.over = true;
}

TEST(RequestExitTest, ExitWaitsForTheTransportStepUnderWay) {
    VELKORA_SKIP_WITHOUT_TEST_HOOKS();
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            // Exit handlers run in reverse order. This one is registered before the network
            // thread's own, so it runs after it, when that thread must be out of the transport.
            std::atexit([] {
                std::lock_guard lock(HeldStep::shared().mutex);
                if (HeldStep::shared().holding) std::_Exit(5);
            });
            platform::TransferEngine::setTransportStepHookForTests(&holdStep);
            std::string url;
            stallingListener(url);
            const auto requests = requestsThatMustNotEnd(url, 1);
            HeldStep::markExitBegunFirst();
            HeldStep::shared().awaitHolding();
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(RequestExitTest, AnObserverThatNeverReturnsDoesNotHoldUpExit) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            ::alarm(60);  // a hang fails the test instead of holding up the suite
            struct Blocked {
                std::mutex mutex;
                std::condition_variable changed;
                bool entered = false;
            };
            static auto* blocked = new Blocked();  // never destroyed: the observer never returns
            NotificationCenter::defaultCenter().addObserver(RequestNotification::didComplete,
                                                            [](const platform::Notification&) {
                                                                std::unique_lock lock(blocked->mutex);
                                                                blocked->entered = true;
                                                                blocked->changed.notify_all();
                                                                blocked->changed.wait(lock, [] { return false; });
                                                            });
            // Nobody listens on the port: the request ends at once, on the network thread.
            std::string url;
            ::close(stallingListener(url));
            const auto request = Session::shared()->request(URLString(url));
            {
                std::unique_lock lock(blocked->mutex);
                blocked->changed.wait(lock, [] { return blocked->entered; });
            }
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(RequestExitTest, AForkedChildThatExitsEndsAtOnce) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            auto settings = VelkoraSettings::current();
            settings.requestTimeLimitSeconds = 600;  // past the child's alarm
            VelkoraSettings::set(settings);
            std::string url;
            const int listener = stallingListener(url);
            const auto requests = requestsThatMustNotEnd(url, 3);
            awaitHandshakes(listener, 3);
            const pid_t child = ::fork();
            if (child == 0) {
                ::alarm(60);  // a hang fails the test instead of holding up the suite
                skipLeakCheck = true;
                std::exit(0);
            }
            int status = 0;
            if (child < 0 || ::waitpid(child, &status, 0) != child) std::_Exit(3);
            // The child's own status, or 100 and the signal that ended it.
            std::_Exit(WIFEXITED(status) ? WEXITSTATUS(status) : 100 + WTERMSIG(status));
        },
        ::testing::ExitedWithCode(0), "");
}

// Exit handlers run in reverse order: one registered before the engine was made runs after the
// engine's own, which found no network thread to wait for. The first request made there must
// end at once with its error, not start a thread that exit no longer waits for.
TEST(RequestExitTest, AFirstRequestMadeAfterTheEnginesExitHandlerStartsNoThread) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            ::alarm(60);  // a hang fails the test instead of holding up the suite
            static std::string url;
            stallingListener(url);  // answers no handshake, so a request to it cannot end on its own
            std::atexit([] {
                const auto request = Session::shared()->request(URLString(url));
                const auto result = request->result();
                if (!result) std::_Exit(7);  // handed to a network thread
                if (urlErrorCode(*result) != URLError::unknown) std::_Exit(8);
            });
            Session::shared();
            platform::TransferEngine::shared();
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

// The network thread, as the step hook sees it.
std::atomic<pid_t> networkThread{0};

void noteNetworkThread(std::size_t) { networkThread = static_cast<pid_t>(::syscall(SYS_gettid)); }

// Whether the thread `id` of this process sleeps in the transport's wait for its descriptors
// or its time (poll, or select where it has no descriptor to watch).
bool sleepsInTheTransportsWait(pid_t id) {
    std::ifstream file("/proc/self/task/" + std::to_string(id) + "/syscall");
    long number = -1;
    if (!(file >> number)) return false;  // "running"
    for (const long waiting : {
#ifdef SYS_poll
             static_cast<long>(SYS_poll),
#endif
#ifdef SYS_select
             static_cast<long>(SYS_select),
#endif
             static_cast<long>(SYS_ppoll), static_cast<long>(SYS_pselect6)}) {
        if (number == waiting) return true;
    }
    return false;
}

TEST(RequestExitTest, ExitEndsTheSleepOfANetworkThreadThatCannotBeWoken) {
    VELKORA_SKIP_WITHOUT_TEST_HOOKS();
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            ::alarm(60);
            platform::ensureTransportInitialized();
            // The engine is made with no descriptor left, so its transport has no wake-up pair.
            rlimit limit{};
            if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) std::_Exit(3);
            limit.rlim_cur = std::min<rlim_t>(limit.rlim_cur, 256);
            if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) std::_Exit(3);
            std::vector<int> filler;
            for (int descriptor; (descriptor = ::dup(STDERR_FILENO)) >= 0;) filler.push_back(descriptor);
            platform::TransferEngine::shared();
            for (const int descriptor : filler) ::close(descriptor);

            platform::TransferEngine::setTransportStepHookForTests(&noteNetworkThread);
            // Nobody listens on the port: the request ends at once, and the thread then sleeps
            // with nothing to do.
            std::string url;
            ::close(stallingListener(url));
            const auto request = Session::shared()->request(URLString(url));
            std::promise<void> ended;
            request->response(nullptr, [&ended](const platform::DataResponse&) { ended.set_value(); });
            ended.get_future().wait();
            while (!sleepsInTheTransportsWait(networkThread)) std::this_thread::yield();
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace velkora::testing
