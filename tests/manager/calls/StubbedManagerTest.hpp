#pragma once

// The fixture of these tests: managers of their own, built with injected parts, against the
// HTTPS stub services.

#include "network/NetworkTestSupport.hpp"

#include "manager/VelkoraManager.hpp"
#include "manager/VelkoraSDKQueue.hpp"
#include "platform/dispatch/DispatchQueue.hpp"

#include <functional>
#include <memory>
#include <optional>
#include <string>

/// What a test manager takes other than the fixture's parts.
struct ManagerParts {
    std::shared_ptr<velkora::VelkoraSDKQueue> queue = std::make_shared<velkora::VelkoraSDKQueue>();
    /// The value of VELKORA_SHOULD_ALLOW_OPERATION_LOGS; none: the log stays off.
    std::optional<std::string> loggingVariable;
    /// None: the fixture's session.
    std::shared_ptr<velkora::platform::Session> session;
    std::function<void()> willStoreIncentiveReply;
};

class StubbedManagerTest : public nettest::StubbedNetworkTest {
protected:
    /// A manager of the test's own: its own queues, the fixture's keychain.
    std::shared_ptr<velkora::VelkoraManager> makeManager(ManagerParts parts = {}) {
        auto d = velkora::VelkoraManagerDependencies::standard();
        d.loggingVariable = std::move(parts.loggingVariable);
        d.session = parts.session ? std::move(parts.session) : session_;
        d.queue = std::move(parts.queue);
        d.keychain = &keychain_;
        d.applyQueue = std::make_shared<velkora::platform::DispatchQueue>("tests.apply");
        d.willStoreIncentiveReply = std::move(parts.willStoreIncentiveReply);
        return velkora::VelkoraManager::make(std::move(d));
    }
};
