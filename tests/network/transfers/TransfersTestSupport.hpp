#pragma once

// Shared by the download, upload and multipart operation tests: the stub services behind
// every host, a session whose temporary files go to a folder of the test, and helpers to run
// an operation and to act on request notifications.

#include "network/NetworkTestSupport.hpp"
#include "network/VelkoraUrls.hpp"
#include "platform/http_transfers/TransferTestHelpers.hpp"
#include "platform/notifications/NotificationCenter.hpp"
#include "platform/operations/OperationError.hpp"

#include <nlohmann/json.hpp>

#include <atomic>
#include <functional>
#include <future>
#include <memory>
#include <string>

namespace transfertest {

using namespace std::chrono_literals;
using velkora::testing::entries;
using velkora::testing::pattern;
using velkora::testing::readFile;
using velkora::testing::writeFile;
using velkora::testing::StubReply;
namespace fs = std::filesystem;
namespace platform = velkora::platform;
using Urls = velkora::VelkoraUrls::APIDestanations::Urls;
using nettest::start;

inline std::string text(const platform::Data& data) { return std::string(data.begin(), data.end()); }

// Runs `action` for every request notification named `name` while it lives.
class OnNotification {
public:
    OnNotification(const char* name, std::function<void(const std::shared_ptr<platform::Request>&)> action)
        : token_(platform::NotificationCenter::defaultCenter().addObserver(
              name, [action = std::move(action)](const platform::Notification& n) {
                  if (const auto* task =
                          n.value<std::shared_ptr<platform::Request>>(platform::RequestNotification::taskKey)) {
                      action(*task);
                  }
              })) {}
    ~OnNotification() { platform::NotificationCenter::defaultCenter().removeObserver(token_); }

private:
    platform::NotificationCenter::Token token_;
};

/// The remote-configuration endpoint serves as the transfers' endpoint: its host is the
/// "tolvermark" setting and it never consults the keychain.
class TransfersTest : public nettest::StubbedNetworkTest {
protected:
    static constexpr const char* kPath = "/velkora/v1/config";

    static Urls endpoint() { return Urls(Urls::Case::remoteConfigurations); }
    /// Sends the endpoint's requests to `hostPort`.
    void pointEndpointAt(const std::string& hostPort) {
        settings_.update([&](velkora::VelkoraSettings& s) { s.tolvermark = hostPort; });
    }

    velkora::testing::TempDir scratch_;
    velkora::testing::TempDir files_;
    std::shared_ptr<platform::Session> transferSession_ =
        std::make_shared<platform::Session>(platform::Session::defaultHTTPHeaders(), true, scratch_.path());
};

}  // namespace transfertest
