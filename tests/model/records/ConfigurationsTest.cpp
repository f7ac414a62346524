/*
 * Tests VelkoraConfigurations through VelkoraConfigurationsAccess: how the client and temporary
 * ids are chosen, and that setters change fields shared by every copy. It checks that the retailer
 * visitor id comes from the caller or is created once as an uppercase UUID kept in a UserDefaults
 * store under kKey. It also covers that the device kind is fixed at creation, that user sampling
 * draws from 0 to 99, and that concurrent setters and snapshots never show a half-written field.
 * Each test opens its own UserDefaults on defaults.json in the fixture's temporary directory, and
 * make fixes account id "1234", non-preproduction, no attributes and traffic sources {"a"}.
 */
#include "model/VelkoraConfigurationsAccess.hpp"
#include "platform/storage/UserDefaults.hpp"
#include "support/TempDir.hpp"

#include <velkora/VelkoraSettings.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <regex>
#include <set>
#include <thread>
#include <vector>

using namespace velkora;
using Access = VelkoraConfigurationsAccess;
using Attributes = std::map<std::string, std::string>;
using Texts = std::vector<std::string>;

namespace {

// Defaults key under which a generated visitor id is stored.
const char* const kKey = "com.quendix.velkora.uuidKey";

bool isUuidText(const std::string& text) {
    // Only uppercase hex in 8-4-4-4-12 groups matches, so a lowercase UUID would fail; the static
    // regex is compiled once.
    static const std::regex pattern("^[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}$");
    return std::regex_match(text, pattern);
}

class Configurations : public ::testing::Test {
protected:
    std::filesystem::path file() const { return dir_.path() / "defaults.json"; }

    VelkoraConfigurations make(platform::UserDefaults& store, std::optional<std::string> visitor,
                               std::optional<std::string> clientId = std::nullopt,
                               std::optional<std::string> tempClientId = std::nullopt) {
        // Passing the store pointer sends visitor-id reads and writes to this test's file rather
        // than to the standard store.
        return Access::make("1234", std::move(clientId), std::move(tempClientId), std::move(visitor), false,
                            std::nullopt, Texts{"a"}, &store);
    }

    velkora::testing::TempDir dir_;
};

}  // namespace

TEST_F(Configurations, ClientIdRules) {
    struct Row {
        std::string name;
        std::optional<std::string> clientId, tempClientId;
        std::optional<std::string> expectClientId, expectTempClientId;  // "=visitor" stands for the visitor id
    };
    // A given client id, even an empty one, leaves the temporary id absent; the visitor id becomes
    // the temporary id only when both are absent, as in the "neither" row, where it becomes
    // "visitor-7".
    const std::vector<Row> table = {
        {"both given: the client id wins", "c1", "t1", "c1", std::nullopt},
        {"client id only", "c1", std::nullopt, "c1", std::nullopt},
        {"temporary id only", std::nullopt, "t1", std::nullopt, "t1"},
        {"neither: the visitor id is the temporary id", std::nullopt, std::nullopt, std::nullopt, "=visitor"},
        {"empty client id still counts", "", "t1", "", std::nullopt},
    };
    platform::UserDefaults store(file());
    for (const auto& row : table) {
        SCOPED_TRACE(row.name);
        auto config = make(store, "visitor-7", row.clientId, row.tempClientId);
        // snapshot reads every field in one go.
        auto s = Access::snapshot(config);
        EXPECT_EQ(s.retailerVisitor, "visitor-7");
        EXPECT_EQ(s.clientId, row.expectClientId);
        EXPECT_EQ(s.tempClientId, row.expectTempClientId == "=visitor" ? std::optional<std::string>("visitor-7")
                                                                       : row.expectTempClientId);
    }
}

TEST_F(Configurations, SettersChangeOneFieldInPlace) {
    platform::UserDefaults store(file());
    auto config = make(store, "v", std::nullopt, "t1");
    // The copy shares state with config: setters applied to config are visible through sameObject.
    const VelkoraConfigurations sameObject = config;  // NOLINT(performance-unnecessary-copy-initialization)

    Access::setClientId(config, "c2", false);
    EXPECT_EQ(Access::clientId(sameObject), "c2");
    EXPECT_EQ(Access::tempClientId(sameObject), "t1");  // the other keeps its value
    // The true flag sends the value to the temporary id and leaves the client id as "c2".
    Access::setClientId(config, "t3", true);
    EXPECT_EQ(Access::clientId(sameObject), "c2");
    EXPECT_EQ(Access::tempClientId(sameObject), "t3");

    Access::setAttributes(config, Attributes{{"tier", "gold"}});
    EXPECT_EQ(Access::attributes(sameObject), (Attributes{{"tier", "gold"}}));
    // Setting nullopt clears the attributes instead of keeping the old map.
    Access::setAttributes(config, std::nullopt);
    EXPECT_FALSE(Access::attributes(sameObject).has_value());

    Access::setTrafficSources(config, Texts{});
    EXPECT_EQ(Access::trafficSources(sameObject), Texts{});
    Access::setTrafficSources(config, std::nullopt);
    EXPECT_FALSE(Access::trafficSources(sameObject).has_value());

    EXPECT_TRUE(Access::isSame(config, sameObject));
    // isSame compares identity: a separately made configuration with equal values is not the same
    // object.
    EXPECT_FALSE(Access::isSame(config, make(store, "v")));
}

TEST_F(Configurations, ConstantFieldsComeFromTheArguments) {
    platform::UserDefaults store(file());
    // The preproduction flag and attributes pass through unchanged; shouldTrackUser stays false
    // until setShouldTrackUser runs.
    auto config = Access::make("acct", std::nullopt, std::nullopt, "v", true, Attributes{{"k", "v"}},
                               std::nullopt, &store);
    auto s = Access::snapshot(config);
    EXPECT_EQ(s.accountId, "acct");
    EXPECT_TRUE(s.isPreproduction);
    EXPECT_EQ(s.attributes, (Attributes{{"k", "v"}}));
    EXPECT_FALSE(s.trafficSources.has_value());
    EXPECT_FALSE(s.shouldTrackUser);
    EXPECT_EQ(Access::accountId(config), "acct");
    EXPECT_TRUE(Access::isPreproduction(config));
}

TEST_F(Configurations, VisitorIdIsStoredOncePerInstallationAndReused) {
    std::string first;
    {
        // First launch on a fresh installation.
        platform::UserDefaults store(file());
        // A caller-supplied visitor id is used as is, and the store is not touched.
        auto withVisitor = make(store, "app-visitor");
        EXPECT_EQ(Access::retailerVisitor(withVisitor), "app-visitor");
        EXPECT_FALSE(store.string(kKey).has_value());  // neither read nor stored

        // With no visitor id a UUID is generated and stored under kKey. It also becomes the
        // temporary client id, since neither client id was given.
        auto made = make(store, std::nullopt);
        first = Access::retailerVisitor(made);
        EXPECT_TRUE(isUuidText(first)) << first;
        EXPECT_EQ(store.string(kKey), first);
        EXPECT_EQ(Access::tempClientId(made), first);

        EXPECT_EQ(Access::retailerVisitor(make(store, "")), "");  // an empty id is the app's own too
        // A second configuration without a visitor id reuses the stored UUID rather than making a
        // new one.
        EXPECT_EQ(Access::retailerVisitor(make(store, std::nullopt)), first);
    }
    {
        // A later launch reads the same id from the file.
        platform::UserDefaults store(file());
        // Reopening the file yields the same id, and a caller-given id does not overwrite the
        // stored one.
        EXPECT_EQ(Access::retailerVisitor(make(store, std::nullopt)), first);
        EXPECT_EQ(Access::retailerVisitor(make(store, "other")), "other");
        EXPECT_EQ(store.string(kKey), first);
    }
}

TEST_F(Configurations, ConcurrentFirstConfigurationsAgreeOnOneVisitorId) {
    platform::UserDefaults store(file());
    std::vector<std::string> ids(8);
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < ids.size(); ++i) {
        // Eight configurations are created at once, each needing a visitor id.
        threads.emplace_back([&, i] { ids[i] = Access::retailerVisitor(make(store, std::nullopt)); });
    }
    for (auto& t : threads) t.join();
    // A set of size 1 means all eight threads got the same id, which is also the one stored.
    EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()).size(), 1u);
    EXPECT_EQ(store.string(kKey), ids.front());
}

TEST_F(Configurations, PublicConstructorUsesTheStandardStoreOnlyWhenItNeedsTheVisitorId) {
    const auto saved = VelkoraSettings::current();
    auto settings = saved;
    settings.storageDirectory = dir_.str();
    VelkoraSettings::set(settings);

    // The public constructor has no store argument. Given a visitor id it writes nothing, so the
    // storage directory stays empty.
    VelkoraConfigurations given("1", std::nullopt, std::nullopt, "mine", false, std::nullopt, std::nullopt);
    EXPECT_EQ(Access::retailerVisitor(given), "mine");
    EXPECT_TRUE(std::filesystem::is_empty(dir_.path()));

    // Without a visitor id it generates one into UserDefaults::standard() in the settings'
    // directory; the client id "c" keeps the temporary id absent.
    VelkoraConfigurations stored("1", "c", std::nullopt, std::nullopt, false, std::nullopt, std::nullopt);
    const std::string id = Access::retailerVisitor(stored);
    EXPECT_TRUE(isUuidText(id)) << id;
    EXPECT_EQ(platform::UserDefaults::standard().string(kKey), id);
    EXPECT_EQ(Access::clientId(stored), "c");
    EXPECT_FALSE(Access::tempClientId(stored).has_value());
    VelkoraSettings::set(saved);
}

TEST_F(Configurations, DeviceKindIsFixedAtCreation) {
    const auto saved = VelkoraSettings::current();
    platform::UserDefaults store(file());
    auto settings = saved;
    settings.deviceIdiom = VelkoraDeviceIdiom::pad;
    VelkoraSettings::set(settings);
    // The idiom is read from the settings at creation: pad gives tabletApp and unspecified gives
    // mobileApp, and later setting changes do not alter configurations already made.
    auto tablet = make(store, "v");
    settings.deviceIdiom = VelkoraDeviceIdiom::unspecified;
    VelkoraSettings::set(settings);
    auto phone = make(store, "v");
    VelkoraSettings::set(saved);
    EXPECT_EQ(Access::deviceType(tablet), DeviceType::tabletApp);
    EXPECT_EQ(Access::deviceType(phone), DeviceType::mobileApp);
}

TEST_F(Configurations, SamplingDrawsFromZeroToNinetyNine) {
    struct Row {
        std::int64_t percent, draw;
        bool sampled;
    };
    // A user is sampled when the draw is below the percent: 50/49 is sampled and 50/50 is not;
    // 101/99 is sampled, and 0 or -5 never is.
    const std::vector<Row> table = {
        {100, 99, true},  {100, 0, true},  {50, 49, true},  {50, 50, false}, {1, 0, true},
        {0, 0, false},    {-5, 0, false},  {101, 99, true}, {1, 1, false},
    };
    platform::UserDefaults store(file());
    auto config = make(store, "v");
    for (const auto& row : table) {
        SCOPED_TRACE(std::to_string(row.percent) + " / " + std::to_string(row.draw));
        std::int64_t lower = -1, upper = -1;
        // The injected generator records the bounds it is called with and returns the row's draw.
        Access::setShouldTrackUser(config, row.percent, [&](std::int64_t lo, std::int64_t hi) {
            lower = lo;
            upper = hi;
            return row.draw;
        });
        // The bounds are 0 and 99 inclusive for every row, including percents of 0 and below.
        EXPECT_EQ(lower, 0);
        EXPECT_EQ(upper, 99);
        EXPECT_EQ(Access::shouldTrackUser(config), row.sampled);
    }
    // A new configuration starts unsampled whatever an earlier one held.
    Access::setShouldTrackUser(config, 100);
    EXPECT_TRUE(Access::shouldTrackUser(config));
    // A new configuration on the same store is unsampled.
    EXPECT_FALSE(Access::shouldTrackUser(make(store, "v")));
}

TEST_F(Configurations, FullAndNoSamplingHoldForRealDraws) {
    platform::UserDefaults store(file());
    auto config = make(store, "v");
    // With real draws in 0 to 99, a percent of 100 always samples and 0 never does, whatever value
    // is drawn.
    for (int i = 0; i < 300; ++i) {
        Access::setShouldTrackUser(config, 100);
        ASSERT_TRUE(Access::shouldTrackUser(config));
        Access::setShouldTrackUser(config, 0);
        ASSERT_FALSE(Access::shouldTrackUser(config));
    }
}

TEST_F(Configurations, SettersAndReadersOnManyThreads) {
    platform::UserDefaults store(file());
    auto config = make(store, "v", "c0");
    Access::setTrafficSources(config, Texts{"start", "start"});  // every reader then sees a pair
    std::atomic<bool> torn{false};
    std::vector<std::thread> threads;
    // Three writers each set every field repeatedly; writer t sets sampling percent t * 50, which
    // is 0, 50 or 100.
    for (int t = 0; t < 3; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 500; ++i) {
                const std::string value = "w" + std::to_string(t);
                Access::setClientId(config, value, false);
                Access::setAttributes(config, Attributes{{"writer", value}});
                Access::setTrafficSources(config, Texts{value, value});
                Access::setShouldTrackUser(config, t * 50);
            }
        });
    }
    // The reader flags any snapshot whose client id is missing or whose traffic sources are not a
    // pair of equal texts, because a torn write of one writer's pair would show up as such.
    threads.emplace_back([&] {
        for (int i = 0; i < 1500; ++i) {
            auto s = Access::snapshot(config);
            if (!s.clientId || !s.trafficSources || s.trafficSources->size() != 2 ||
                (*s.trafficSources)[0] != (*s.trafficSources)[1]) {
                torn = true;
            }
        }
    });
    for (auto& t : threads) t.join();
    EXPECT_FALSE(torn.load());
    const auto last = Access::snapshot(config);
    ASSERT_TRUE(last.attributes.has_value());
    // The final client id comes from one of the writers, so it starts with "w".
    EXPECT_EQ(last.clientId->substr(0, 1), "w");
}
