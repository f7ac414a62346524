#pragma once

// Helpers shared by the network tests: running operations to their end and a fixture that
// points every host of the settings at the HTTPS stub services.

#include "platform/dispatch/DispatchQueue.hpp"
#include "platform/http/HTTPURLResponse.hpp"
#include "platform/http/Session.hpp"
#include "platform/operations/Operations.hpp"
#include "platform/storage/Keychain.hpp"
#include "support/ScopedSettings.hpp"
#include "support/StubServices.hpp"
#include "support/TempDir.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>

namespace nettest {

using namespace std::chrono_literals;

/// How an operation ended, as its did-finish observer saw it.
struct Finish {
    bool finished = false;
    std::optional<velkora::platform::Error> error;
};

/// Adds a did-finish observer to `operation`, before it is queued; the future tells the end.
inline std::future<Finish> whenFinished(const std::shared_ptr<velkora::platform::Operation>& operation) {
    auto promise = std::make_shared<std::promise<Finish>>();
    auto future = promise->get_future();
    operation->addDidFinishObserver(
        [promise](const std::shared_ptr<velkora::platform::Operation>&, const std::optional<velkora::platform::Error>& e) {
            promise->set_value(Finish{true, e});
        });
    return future;
}

/// Waits for `future`; a test that waits longer than 60 s has found a hang.
inline Finish await(std::future<Finish>& future) {
    if (future.wait_for(60s) != std::future_status::ready) {
        ADD_FAILURE() << "the operation did not finish";
        return {};
    }
    return future.get();
}

/// Starts `operation` on a queue of the tests' own; the future tells its end.
inline std::future<Finish> start(const std::shared_ptr<velkora::platform::Operation>& operation) {
    static auto* queue = new velkora::platform::OperationQueue();  // outlives every operation of the test
    auto finished = whenFinished(operation);
    queue->addOperation(operation);
    return finished;
}

/// Runs `operation` on a queue of its own and waits until it has finished.
inline Finish run(const std::shared_ptr<velkora::platform::Operation>& operation) {
    auto finished = start(operation);
    return await(finished);
}

/// The error's kind, or null.
template <class T>
const T* errorAs(const std::optional<velkora::platform::Error>& error) {
    return error ? error->as<T>() : nullptr;
}

/// A response as the HTTP client would deliver it.
inline std::shared_ptr<const velkora::platform::HTTPURLResponse> httpResponse(int status) {
    return std::make_shared<const velkora::platform::HTTPURLResponse>(
        *velkora::platform::URL::string("https://service.test/"), status, velkora::platform::HTTPHeaders{});
}

inline velkora::platform::Data bytes(const std::string& text) { return velkora::platform::Data(text.begin(), text.end()); }

/// Every host of the settings on the stub services (trusted, 20 s time limit, probe on
/// localhost), a keychain in a fresh folder, a session and a reply queue of the test's own.
class StubbedNetworkTest : public ::testing::Test {
protected:
    StubbedNetworkTest() {
        services_.useForSettings();
        settings_.update([](velkora::VelkoraSettings& s) {
            s.requestTimeLimitSeconds = 20;
        });
    }

    velkora::testing::ScopedSettings settings_;
    velkora::testing::StubServices services_;
    velkora::testing::TempDir storage_;
    velkora::platform::Keychain keychain_{storage_.path() / "keychain.json"};
    std::shared_ptr<velkora::platform::Session> session_ = std::make_shared<velkora::platform::Session>();
    std::shared_ptr<velkora::platform::DispatchQueue> replyQueue_ =
        std::make_shared<velkora::platform::DispatchQueue>("tests.network.replies");
};

}  // namespace nettest
