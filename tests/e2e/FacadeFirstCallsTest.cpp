// The very first calls of a process, made from many threads at once, meet one shared manager.
#include "manager/VelkoraManager.hpp"
#include "support/TempDir.hpp"

#include <velkora/Velkora.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

using namespace velkora;

namespace {

class Counter : public VelkoraDelegate {
public:
    void trackResult(std::shared_ptr<const VelkoraTrackResponse>, std::optional<NSError> and_) override { add(and_); }
    void getIncentiveResult(std::shared_ptr<const VelkoraIncentiveResponse>, std::optional<NSError> and_) override {
        add(and_);
    }
    int notConfigured() const { return notConfigured_.load(); }
    int others() const { return others_.load(); }

private:
    void add(const std::optional<NSError>& error) {
        (error && error->code() == 4902 ? notConfigured_ : others_).fetch_add(1);
    }
    std::atomic<int> notConfigured_{0};
    std::atomic<int> others_{0};
};

TEST(FacadeFirstCalls, ManyThreadsStartingTheLibraryAtOnceShareOneManager) {
    velkora::testing::TempDir storage;
    auto settings = VelkoraSettings::current();
    settings.storageDirectory = storage.str();
    VelkoraSettings::set(settings);

    constexpr int kThreads = 8;
    std::vector<std::shared_ptr<Counter>> delegates;
    for (int i = 0; i < kThreads; ++i) delegates.push_back(std::make_shared<Counter>());
    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([&, i] {
            ready.fetch_add(1);
            while (ready.load() < kThreads) std::this_thread::yield();
            // The process's first calls: whichever comes first makes the manager.
            VelkoraSDK::setDelegate(delegates[i]);
            VelkoraSDK::getIncentive(VelkoraCart(), VelkoraPageType::homePage);
        });
    }
    for (auto& thread : threads) thread.join();

    // Each call reported exactly once, to whichever delegate was set at that moment.
    int reports = 0;
    for (const auto& delegate : delegates) {
        reports += delegate->notConfigured();
        EXPECT_EQ(delegate->others(), 0);
    }
    EXPECT_EQ(reports, kThreads);

    // One manager holds one delegate: the last one set hears the next call, and no other does.
    std::vector<int> before;
    for (const auto& delegate : delegates) before.push_back(delegate->notConfigured());
    VelkoraSDK::trackClearCart(VelkoraPageType::homePage, VelkoraCart(), std::nullopt);
    int heard = 0;
    for (int i = 0; i < kThreads; ++i) heard += delegates[i]->notConfigured() - before[i];
    EXPECT_EQ(heard, 1);
    VelkoraSDK::setDelegate(nullptr);
}

}  // namespace
