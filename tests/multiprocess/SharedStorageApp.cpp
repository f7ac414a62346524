// An app launched fresh: it waits for a line (or the end) of its standard input, so that a
// test can start several of them at one moment, then configures the library without a visitor
// id of its own (so the one kept on the device is used, or made), makes one track call against
// the services the test serves, and ends once the delegate heard of it. Logging stays off.
//
//     velkora_shared_storage_app HOST:PORT CA_FILE STORAGE_DIRECTORY
//
// Exit status 0 when the call was reported as a success, 3 when no report came in time, 4 when
// it failed.
#include <velkora/Velkora.hpp>
#include "support/StubSettings.hpp"

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <string>

namespace {

using namespace velkora;

class WaitingDelegate : public VelkoraDelegate {
public:
    void trackResult(std::shared_ptr<const VelkoraTrackResponse> with, std::optional<NSError>) override {
        std::lock_guard lock(mutex_);
        reported_ = true;
        succeeded_ = with != nullptr;
        changed_.notify_all();
    }
    /// True when a successful report came before `deadline`.
    int wait(std::chrono::seconds patience) {
        std::unique_lock lock(mutex_);
        if (!changed_.wait_for(lock, patience, [this] { return reported_; })) return 3;
        return succeeded_ ? 0 : 4;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool reported_ = false;
    bool succeeded_ = false;
};

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: %s HOST:PORT CA_FILE STORAGE_DIRECTORY\n", argv[0]);
        return 2;
    }
    velkora::testing::useStubServicesSettings(argv[1], argv[2], std::string(argv[3]));

    std::string line;
    std::getline(std::cin, line);  // the starting signal

    auto delegate = std::make_shared<WaitingDelegate>();
    VelkoraSDK::configure(VelkoraConfigurations("1234", std::nullopt, std::nullopt, std::nullopt, false, std::nullopt,
                                                std::vector<std::string>{"email"}),
                          delegate);
    VelkoraSDK::trackCopyCoupon(VelkoraPageType::cartPage, VelkoraCart("cart-x", {}, 10.0, 10.0, 0), "C1");
    return delegate->wait(std::chrono::seconds(30));
}
