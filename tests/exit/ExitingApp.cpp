// An app that leaves while the library is busy: requests in flight, operations queued. Run by
// test_exit as a child process against services that the test process serves, so that the
// only thing that has to end when this process ends is the library.
//
//     velkora_exiting_app MODE HOST:PORT CA_FILE STORAGE_DIRECTORY
//
// MODE: "return"       returns from main,
//       "exit"         calls exit(0) from main,
//       "exit-thread"  calls exit(0) from another thread while main keeps calling the facade.
// After queueing its calls it writes "queued N" (N: operations in the shared queue) to standard
// output and waits for a line on standard input; then it leaves as MODE says.
#include "manager/VelkoraManager.hpp"
#include "manager/VelkoraSDKQueue.hpp"
#include "platform/operations/OperationQueue.hpp"
#include "support/StubSettings.hpp"

#include <velkora/Velkora.hpp>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <thread>

namespace {

using namespace velkora;

/// Counts what arrives, as an app's delegate would use it.
class CountingDelegate : public VelkoraDelegate {
public:
    void trackResult(std::shared_ptr<const VelkoraTrackResponse>, std::optional<NSError>) override { ++reports; }
    void getIncentiveResult(std::shared_ptr<const VelkoraIncentiveResponse>, std::optional<NSError>) override {
        ++reports;
    }
    std::atomic<int> reports{0};
};

const VelkoraCart& cart() {
    static const VelkoraCart shared("cart-x",
                                    {VelkoraProduct("a", "p-a", 19.99, 24.5, "Acme", {"shoes"}, std::nullopt, 2),
                                     VelkoraProduct("b", "p-b", 5.0, 5.0, "Acme", {}, std::nullopt, 1)},
                                    44.98, 54.0, 3);
    return shared;
}

/// One round of every kind of call: page view (with its statistics upload), track, purchase,
/// incentive.
void callEverything() {
    VelkoraSDK::trackPageView(VelkoraPageType::homePage, cart(), "https://ref", std::nullopt, "C1", true);
    VelkoraSDK::trackCopyCoupon(VelkoraPageType::cartPage, cart(), "C1");
    VelkoraSDK::trackCompletedPurchase(VelkoraPageType::confirmationPage, cart(), "order-x", "C1",
                                       std::vector<std::string>{"C1"}, 0, false);
    VelkoraSDK::getIncentive(cart(), VelkoraPageType::cartPage);
}

void waitForTheWord() {
    std::string line;
    std::getline(std::cin, line);  // end of input counts too: the test is gone
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 5) {
        std::fprintf(stderr, "usage: %s return|exit|exit-thread HOST:PORT CA_FILE STORAGE_DIRECTORY\n", argv[0]);
        return 2;
    }
    const std::string mode = argv[1];
    if (mode != "return" && mode != "exit" && mode != "exit-thread") {
        std::fprintf(stderr, "unknown mode %s\n", argv[1]);
        return 2;
    }

    velkora::testing::useStubServicesSettings(argv[2], argv[3], std::string(argv[4]));

    auto delegate = std::make_shared<CountingDelegate>();
    VelkoraSDK::configure(VelkoraConfigurations("1234", "client-x", std::nullopt, "visitor-x", false, std::nullopt,
                                                std::vector<std::string>{"email"}),
                          delegate);
    // The remote configuration samples the session, so page views upload statistics too.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!VelkoraManager::manager().remoteConfigurations()) {
        if (std::chrono::steady_clock::now() > deadline) {
            std::fprintf(stderr, "the remote configuration did not arrive\n");
            return 3;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }

    for (int i = 0; i < 50; ++i) callEverything();
    std::cout << "queued " << VelkoraSDKQueue::sdkQueue()->operationCount() << std::endl;

    if (mode == "exit-thread") {
        std::thread([] {
            waitForTheWord();
            std::exit(0);
        }).detach();
        for (;;) {
            callEverything();
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    waitForTheWord();
    if (mode == "exit") std::exit(0);
    return 0;
}
