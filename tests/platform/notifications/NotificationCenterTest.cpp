/*
 * Checks that NotificationCenter calls its observers on the posting thread before post returns, in
 * the order they were added, with the name and a userInfo map whose values are read back by key
 * and type. An observer added with no name hears every post. Removal returns a Token that can be
 * handed back more than once, and a default Token is ignored. The last three tests cover observers
 * that add, remove and post from inside their own call, removal that blocks while another thread
 * is still inside the observer, and posting from many threads while other observers are added and
 * removed.
 */
#include "platform/notifications/NotificationCenter.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

namespace velkora::testing {
namespace {

using platform::Notification;
using platform::NotificationCenter;

TEST(NotificationCenterTest, ObserversReceiveTheirNamesWithTheUserInfo) {
    NotificationCenter center;
    std::vector<std::string> seen;
    // value<T>(key) returns a pointer, which is null when the key is missing or when the stored
    // value has a different type.
    auto bytes = center.addObserver(std::string("bytes"), [&](const Notification& n) {
        const auto* data = n.value<std::vector<std::uint8_t>>("data");
        ASSERT_NE(data, nullptr);
        seen.push_back("bytes:" + std::string(data->begin(), data->end()));
        EXPECT_EQ(n.value<int>("data"), nullptr);  // of another type
        EXPECT_EQ(n.value<int>("absent"), nullptr);
    });
    // std::nullopt as the name means this observer receives every notification.
    auto all = center.addObserver(std::nullopt, [&](const Notification& n) { seen.push_back("all:" + n.name); });
    // The shared_ptr is stored in userInfo and read back as the same object, which the pointer
    // comparison checks.
    auto object = std::make_shared<int>(7);
    auto objects = center.addObserver(std::string("object"), [&](const Notification& n) {
        const auto* value = n.value<std::shared_ptr<int>>("object");
        ASSERT_NE(value, nullptr);
        EXPECT_EQ(value->get(), object.get());
        seen.push_back("object");
    });

    center.post("bytes", {{"data", std::vector<std::uint8_t>{'h', 'i'}}});
    center.post("object", {{"object", object}});
    center.post("other");
    // Trace: "bytes" reaches the bytes observer and then the all observer, because they were added
    // in that order. "object" reaches all before objects for the same reason. "other" reaches only
    // all.
    EXPECT_EQ(seen, (std::vector<std::string>{"bytes:hi", "all:bytes", "all:object", "object", "all:other"}));

    seen.clear();
    center.removeObserver(all);
    center.removeObserver(all);  // twice: ignored
    // A default-made Token matches no observer, so removing it changes nothing.
    center.removeObserver(NotificationCenter::Token());
    center.post("bytes", {{"data", std::vector<std::uint8_t>{'!'}}});
    center.post("other");
    EXPECT_EQ(seen, (std::vector<std::string>{"bytes:!"}));
    center.removeObserver(bytes);
    center.removeObserver(objects);
    // A null block is refused: the token that comes back is not valid.
    EXPECT_FALSE(center.addObserver(std::string("x"), nullptr).valid());
}

TEST(NotificationCenterTest, DefaultCenterIsOneObject) {
    EXPECT_EQ(&NotificationCenter::defaultCenter(), &NotificationCenter::defaultCenter());
}

// The observer removes itself, adds a new observer and posts again from inside its own call. The
// nested post("b") already reaches the new observer. The second post("a") finds no observer left
// for "a", which is why "a" appears once.
TEST(NotificationCenterTest, ObserversMayUseTheCentreWhileCalled) {
    NotificationCenter center;
    std::vector<std::string> seen;
    NotificationCenter::Token self;
    NotificationCenter::Token added;
    self = center.addObserver(std::string("a"), [&](const Notification&) {
        seen.push_back("a");
        center.removeObserver(self);  // removing itself from inside its own call
        added = center.addObserver(std::string("b"), [&](const Notification&) { seen.push_back("b"); });
        center.post("b");
    });
    center.post("a");
    center.post("a");
    EXPECT_EQ(seen, (std::vector<std::string>{"a", "b"}));
    center.removeObserver(added);
}

// removeObserver, called from one thread while the observer is still running on another, must not
// return until that call ends.
TEST(NotificationCenterTest, RemovalWaitsForACallOnAnotherThread) {
    NotificationCenter center;
    std::promise<void> entered;
    std::promise<void> release;
    auto releaseFuture = release.get_future().share();
    std::atomic<bool> callEnded{false};
    auto token = center.addObserver(std::string("slow"), [&](const Notification&) {
        entered.set_value();
        releaseFuture.wait();
        callEnded = true;
    });
    std::thread poster([&] { center.post("slow"); });
    // Blocks until the poster thread is inside the observer, so the removal below meets a call
    // that is already running.
    entered.get_future().wait();

    std::atomic<bool> endedWhenRemoved{false};
    std::thread remover([&] {
        center.removeObserver(token);
        // Read right after removeObserver returns. It is true only if the removal waited for the
        // observer to finish.
        endedWhenRemoved = callEnded.load();
    });
    // Gives the remover time to block before the observer is released. Without this pause, a
    // removal that did not wait could still pass the test.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // let the removal start waiting
    release.set_value();
    remover.join();
    poster.join();
    EXPECT_TRUE(endedWhenRemoved);
}

// 4 posters with 500 posts each make 2000 posts. The steady observer must see every one of them
// while other observers for the same name are added and removed over and over.
TEST(NotificationCenterTest, PostingFromManyThreadsWhileObserversComeAndGo) {
    NotificationCenter center;
    std::atomic<int> steady{0};
    auto token = center.addObserver(std::string("tick"), [&](const Notification&) { ++steady; });
    constexpr int kPosters = 4;
    constexpr int kPosts = 500;
    std::atomic<bool> stop{false};
    std::thread churn([&] {
        while (!stop) {
            auto counter = std::make_shared<std::atomic<int>>(0);
            // The counter is captured by value as a shared_ptr, so a call that is still running
            // after this loop turn moves on still has a live counter.
            auto t = center.addObserver(std::string("tick"), [counter](const Notification&) { ++*counter; });
            center.removeObserver(t);
        }
    });
    std::vector<std::thread> posters;
    for (int i = 0; i < kPosters; ++i) {
        posters.emplace_back([&] {
            for (int j = 0; j < kPosts; ++j) center.post("tick");
        });
    }
    for (auto& p : posters) p.join();
    stop = true;
    churn.join();
    center.removeObserver(token);
    EXPECT_EQ(steady.load(), kPosters * kPosts);
}

}  // namespace
}  // namespace velkora::testing
