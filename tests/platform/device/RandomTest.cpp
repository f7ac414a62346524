/*
 * Tests the random helpers. randomInteger must stay inside the closed range it is given and reach
 * every value of a small range. It must also accept bounds in either order and the extreme 64-bit
 * limits. uuidString must give upper-case version 4 texts that do not repeat across threads.
 */
#include "platform/Random.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <mutex>
#include <regex>
#include <set>
#include <thread>
#include <vector>

namespace velkora::platform {
namespace {

TEST(RandomTest, IntegersCoverTheWholeClosedRangeAndNothingElse) {
    // There are 101 slots, one per value from 0 to 100. With 20000 draws, about 198 are expected
    // per value, so an empty slot points to a value the range never yields.
    std::vector<int> seen(101, 0);
    for (int i = 0; i < 20000; ++i) {
        const auto value = randomInteger(0, 100);
        ASSERT_GE(value, 0);
        ASSERT_LE(value, 100);
        ++seen[static_cast<std::size_t>(value)];
    }
    for (std::size_t v = 0; v < seen.size(); ++v) EXPECT_GT(seen[v], 0) << "never drew " << v;
}

TEST(RandomTest, NarrowReversedAndExtremeRanges) {
    constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
    constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
    EXPECT_EQ(randomInteger(7, 7), 7);
    EXPECT_EQ(randomInteger(kMin, kMin), kMin);
    EXPECT_EQ(randomInteger(kMax, kMax), kMax);
    std::set<std::int64_t> reversed, low, full;
    for (int i = 0; i < 200; ++i) {
        // Bounds given high first still give values between them.
        reversed.insert(randomInteger(65, 0));
        low.insert(randomInteger(kMin, kMin + 1));
        full.insert(randomInteger(kMin, kMax));
    }
    EXPECT_GE(*reversed.begin(), 0);
    EXPECT_LE(*reversed.rbegin(), 65);
    EXPECT_EQ(low, (std::set<std::int64_t>{kMin, kMin + 1}));
    // Among 200 draws over the whole 64-bit range, repeats are very unlikely, so more than 190
    // distinct values are required.
    EXPECT_GT(full.size(), 190u);
    EXPECT_LT(*full.begin(), 0);  // both halves of the full range are reached
    EXPECT_GT(*full.rbegin(), 0);
}

TEST(RandomTest, UUIDTextsAreUpperCaseVersion4AndUniqueAcrossThreads) {
    // The third group must start with 4 and the fourth with 8, 9, A or B: the version and variant
    // of a random UUID in upper case.
    const std::regex form("[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}");
    std::mutex mutex;
    std::set<std::string> all;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            std::vector<std::string> mine;
            for (int i = 0; i < 250; ++i) mine.push_back(uuidString());
            // The set is shared by the four threads, so each inserts its batch under the mutex.
            std::lock_guard lock(mutex);
            all.insert(mine.begin(), mine.end());
            for (const auto& text : mine) EXPECT_TRUE(std::regex_match(text, form)) << text;
        });
    }
    for (auto& thread : threads) thread.join();
    // Four threads times 250 texts gives 1000, so any duplicate leaves the set smaller.
    EXPECT_EQ(all.size(), 1000u);
}

}  // namespace
}  // namespace velkora::platform
