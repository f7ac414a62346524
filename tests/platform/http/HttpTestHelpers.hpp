#pragma once

#include "platform/dispatch/DispatchQueue.hpp"
#include "platform/http/Request.hpp"
#include "platform/http/Session.hpp"
#include "platform/http/URLError.hpp"
#include "support/ScopedSettings.hpp"
#include "support/StubServices.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <future>
#include <memory>
#include <mutex>
#include <string>

namespace velkora::testing {

/// Waits for one completion of `request` on `queue`; fails the test when none comes.
inline platform::DataResponse awaitResponse(const std::shared_ptr<platform::DataRequest>& request,
                                            std::shared_ptr<platform::DispatchQueue> queue = nullptr) {
    auto promise = std::make_shared<std::promise<platform::DataResponse>>();
    auto future = promise->get_future();
    request->response(std::move(queue),
                      [promise](const platform::DataResponse& response) { promise->set_value(response); });
    if (future.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
        ADD_FAILURE() << "no completion";
        return {};
    }
    return future.get();
}

inline std::string text(const platform::Data& data) { return std::string(data.begin(), data.end()); }

/// The URL error code of `response`, or 0 when it has another error or none.
inline std::int64_t urlErrorCode(const platform::DataResponse& response) {
    if (!response.error) return 0;
    const auto* error = response.error->as<platform::URLError>();
    return error ? error->code() : 0;
}

/// A step of the network thread that a test's step hook holds while exit begins. Lives as long as
/// the process: exit handlers use it.
struct HeldStep {
    std::mutex mutex;
    std::condition_variable changed;
    int steps = 0;  // for the hook's own count of steps
    bool holding = false;
    bool exitBegun = false;
    bool over = false;

    static HeldStep& shared() {
        static auto* held = new HeldStep();
        return *held;
    }
    /// Marks exit begun from an exit handler. Registered after the engine's own (once a request
    /// was made), it runs before it: exit handlers run in reverse order.
    static void markExitBegunFirst() {
        std::atexit([] {
            auto& held = shared();
            std::lock_guard lock(held.mutex);
            held.exitBegun = true;
            held.changed.notify_all();
        });
    }
    void awaitHolding() {
        std::unique_lock lock(mutex);
        changed.wait(lock, [this] { return holding; });
    }
};

/// Settings that trust the stub services, with a time limit that ends a stuck test.
class StubSessionTest : public ::testing::Test {
protected:
    StubSessionTest() {
        settings_.update([](VelkoraSettings& s) {
            s.caFile = StubServices::caFile();
            s.requestTimeLimitSeconds = 20;
        });
    }

    ScopedSettings settings_;
    StubServices services_;
    std::shared_ptr<platform::DispatchQueue> queue_ = std::make_shared<platform::DispatchQueue>("tests.http");
};

}  // namespace velkora::testing
