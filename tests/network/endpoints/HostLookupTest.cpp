/*
 * Tests how endpoint URLs choose their host. Each fixture overrides the built-in hosts through
 * scoped settings and keeps a keychain file in a temporary folder. It also holds a mutex-guarded
 * snapshot, a preproduction flag plus a decoded remote configuration, which the host environment
 * reads through a callback on every lookup. Row tables drive the order remote member, then stored
 * account, then built-in host, per endpoint and environment, and treat invalid host text as
 * missing. Other tests check that the host is looked up again on each build, that URLs carry only
 * scheme, host and path, that an unusable built-in host gives a bad-URL error, how endpoints
 * compare and hash, and which strings pass as bare hosts.
 */
#include "model/VelkoraKeychain.hpp"
#include "network/VelkoraHostEnvironment.hpp"
#include "network/VelkoraRemoteConfigurationResponse.hpp"
#include "network/VelkoraUrls.hpp"
#include "platform/http/URLError.hpp"
#include "platform/storage/Keychain.hpp"
#include "support/ScopedSettings.hpp"
#include "support/TempDir.hpp"

#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <unordered_set>

using namespace velkora;
using Urls = VelkoraUrls::APIDestanations::Urls;
using Keys = VelkoraRemoteConfigurationResponse::KeychainKeys;

namespace {

std::shared_ptr<const VelkoraRemoteConfigurationResponse> remote(const std::string& json) {
    const std::string text = json;
    // The span only views the bytes of text, which stay alive until decode returns.
    auto decoded = VelkoraRemoteConfigurationResponse::decode(
        std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
    // A decode failure is recorded as a non-fatal failure showing the JSON, and null is returned
    // so the row behaves as if no configuration were kept.
    EXPECT_TRUE(decoded) << json;
    // The decoded value is copied into a shared const object, the form the snapshot holds.
    return decoded ? std::make_shared<const VelkoraRemoteConfigurationResponse>(*decoded) : nullptr;
}

// Gives the account name under which a host is stored; the same name is used to save, to delete
// and in the row tables.
const char* key(Keys k) { return VelkoraRemoteConfigurationResponse::rawValue(k); }

// Built-in hosts of their own, a keychain in a fresh folder and a state the test changes.
class HostLookup : public ::testing::Test {
protected:
    // Fixed hosts make the expectations independent of the shipped defaults. The first test shows
    // main.test serving connect and incentive, preprod.test their preproduction, reporting.test
    // track, and collect.test both collect and remote configurations.
    HostLookup() {
        settings_.update([](VelkoraSettings& s) {
            s.defaultServer = "main.test";
            s.preproductionServer = "preprod.test";
            s.defaultTrackingServer = "reporting.test";
            s.tolvermark = "collect.test";
        });
    }

    // Both fields are replaced under one lock, so a lookup running on another thread sees either
    // the old pair or the new one, never a mix.
    void set(bool isPreproduction, std::shared_ptr<const VelkoraRemoteConfigurationResponse> reply) {
        std::lock_guard lock(mutex_);
        state_.isPreproduction = isPreproduction;
        state_.remoteConfigurations = std::move(reply);
    }

    std::string hostOf(Urls::Case endpoint) { return Urls(endpoint, environment_).host().value_or("<none>"); }

    velkora::testing::ScopedSettings settings_;
    velkora::testing::TempDir storage_;
    // Declared after storage_ because its path comes from storage_, and members are initialized in
    // declaration order.
    platform::Keychain keychain_{storage_.path() / "keychain.json"};
    std::mutex mutex_;
    // Starts as not preproduction with no remote configuration until set changes it.
    VelkoraHostEnvironment::Snapshot state_;
    // The provider copies state_ under the lock each time it is called, so every lookup sees the
    // latest set() rather than the state at construction.
    std::shared_ptr<const VelkoraHostEnvironment> environment_ = std::make_shared<const VelkoraHostEnvironment>(
        [this] {
            std::lock_guard lock(mutex_);
            return state_;
        },
        &keychain_);
};

}  // namespace

// With nothing configured or stored, only connect and incentive switch host with the environment;
// track, collect and remoteConfigurations use one host in both.
TEST_F(HostLookup, BuiltInHostsWhenNothingIsConfiguredOrStored) {
    struct Row {
        Urls::Case endpoint;
        const char* normal;
        const char* preproduction;
    };
    const Row rows[] = {
        {Urls::Case::connect, "main.test", "preprod.test"},
        {Urls::Case::incentive, "main.test", "preprod.test"},
        {Urls::Case::track, "reporting.test", "reporting.test"},
        {Urls::Case::collect, "collect.test", "collect.test"},
        {Urls::Case::remoteConfigurations, "collect.test", "collect.test"},
    };
    // Both environments are checked for each row; nothing is saved to the keychain in this test,
    // so only built-in hosts can answer.
    for (const auto& row : rows) {
        set(false, nullptr);
        EXPECT_EQ(hostOf(row.endpoint), row.normal);
        set(true, nullptr);
        EXPECT_EQ(hostOf(row.endpoint), row.preproduction);
    }
}

// Each row expects the first valid source in the order remote member, stored account, built-in
// host. For example, in "preproduction falls to its built-in host" the remote reply and the
// keychain hold only the normal baseUrl, so preproduction connect gets preprod.test.
TEST_F(HostLookup, RemoteThenKeychainThenBuiltInPerEndpointAndEnvironment) {
    struct Row {
        const char* name;
        Urls::Case endpoint;
        bool preproduction;
        const char* reply;  // JSON of the remote configuration; null: none kept
        std::map<std::string, std::string> stored;
        const char* expected;
    };
    const std::vector<Row> rows = {
        {"remote wins over stored", Urls::Case::connect, false, R"({"baseUrl":"remote.test"})",
         {{key(Keys::baseUrl), "stored.test"}}, "remote.test"},
        {"incentive shares the main host", Urls::Case::incentive, false, R"({"baseUrl":"remote.test"})", {},
         "remote.test"},
        {"preproduction reads its own remote member", Urls::Case::connect, true,
         R"({"baseUrl":"remote.test","baseUrlPreprod":"remote-pre.test"})", {}, "remote-pre.test"},
        {"preproduction falls to its stored host", Urls::Case::connect, true, R"({"baseUrl":"remote.test"})",
         {{key(Keys::baseUrl), "stored.test"}, {key(Keys::basePreprodUrl), "stored-pre.test"}}, "stored-pre.test"},
        {"preproduction falls to its built-in host", Urls::Case::connect, true, R"({"baseUrl":"remote.test"})",
         {{key(Keys::baseUrl), "stored.test"}}, "preprod.test"},
        {"stored host without remote configuration", Urls::Case::track, false, nullptr,
         {{key(Keys::baseTrackUrl), "stored-track.test:8443"}}, "stored-track.test:8443"},
        {"remote member absent, stored used", Urls::Case::track, false, R"({"baseUrl":"remote.test"})",
         {{key(Keys::baseTrackUrl), "stored-track.test"}}, "stored-track.test"},
        {"preproduction track", Urls::Case::track, true, R"({"baseTrackUrl":"t.test","baseTrackUrlPreprod":"tp.test"})",
         {}, "tp.test"},
        {"collect from remote", Urls::Case::collect, false, R"({"baseCollectUrl":"c.test"})", {}, "c.test"},
        {"collect from the keys nothing writes", Urls::Case::collect, true, nullptr,
         {{key(Keys::basePreprodCollectUrl), "cp.test"}}, "cp.test"},
        {"remote configuration endpoint never leaves the built-in host", Urls::Case::remoteConfigurations, false,
         R"({"baseCollectUrl":"c.test"})", {{key(Keys::baseCollectUrl), "c2.test"}}, "collect.test"},
        // Hosts that are not bare hosts count as missing.
        {"remote path and query ignored", Urls::Case::connect, false, R"({"baseUrl":"evil.example/x?y"})",
         {{key(Keys::baseUrl), "stored.test"}}, "stored.test"},
        {"remote user info ignored", Urls::Case::connect, false, R"({"baseUrl":"a@b"})", {}, "main.test"},
        {"stored user info ignored", Urls::Case::connect, false, nullptr, {{key(Keys::baseUrl), "a@b"}}, "main.test"},
        {"stored scheme ignored", Urls::Case::track, false, nullptr,
         {{key(Keys::baseTrackUrl), "https://evil.example"}}, "reporting.test"},
        {"empty remote host ignored", Urls::Case::connect, false, R"({"baseUrl":""})", {}, "main.test"},
        {"remote host with a space ignored", Urls::Case::connect, false, R"({"baseUrl":"a b.test"})",
         {{key(Keys::baseUrl), "[::1]:8443"}}, "[::1]:8443"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // All six host accounts are deleted before each row so hosts stored by earlier rows cannot
        // answer later ones; the result is ignored because an absent item is expected.
        for (auto k : {Keys::baseUrl, Keys::basePreprodUrl, Keys::baseTrackUrl, Keys::basePreprodTrackUrl,
                       Keys::baseCollectUrl, Keys::basePreprodCollectUrl}) {
            platform::KeychainQuery query;
            query.account = key(k);
            (void)keychain_.deleteItems(query);
        }
        for (const auto& [account, host] : row.stored) {
            // A failed save stops the test, since the row's expectation would mean nothing without
            // the stored host.
            ASSERT_EQ(saveStringToKeychain(account, host, keychain_), platform::errSecSuccess);
        }
        set(row.preproduction, row.reply ? remote(row.reply) : nullptr);
        EXPECT_EQ(hostOf(row.endpoint), row.expected);
    }
}

TEST_F(HostLookup, LookupRunsAnewWhenTheURLIsBuilt) {
    const Urls endpoint = Urls::connect(environment_);
    EXPECT_EQ(endpoint.asURL().url()->absoluteString(), "https://main.test/connectV1");

    ASSERT_EQ(saveStringToKeychain(key(Keys::baseUrl), "stored.test", keychain_), platform::errSecSuccess);
    EXPECT_EQ(endpoint.asURL().url()->absoluteString(), "https://stored.test/connectV1");

    set(false, remote(R"({"baseUrl":"127.0.0.1:8443"})"));
    EXPECT_EQ(endpoint.asURL().url()->absoluteString(), "https://127.0.0.1:8443/connectV1");

    set(true, remote(R"({"baseUrl":"127.0.0.1:8443"})"));
    EXPECT_EQ(endpoint.asURL().url()->absoluteString(), "https://preprod.test/connectV1");
}

// For every endpoint, neither the Urls nor the built URL has a query, and the URL's path equals
// the endpoint's path.
TEST_F(HostLookup, URLsHaveSchemeHostAndPathOnly) {
    const std::pair<Urls::Case, const char*> paths[] = {
        {Urls::Case::track, "https://reporting.test/reporting/put/v3"},
        {Urls::Case::connect, "https://main.test/connectV1"},
        {Urls::Case::incentive, "https://main.test/getIncentiveV1"},
        {Urls::Case::remoteConfigurations, "https://collect.test/velkora/v1/config"},
        {Urls::Case::collect, "https://collect.test/velkora/v1/collect"},
    };
    for (const auto& [endpoint, expected] : paths) {
        const Urls urls(endpoint, environment_);
        EXPECT_FALSE(urls.query());
        auto url = urls.asURL();
        ASSERT_TRUE(url.ok()) << expected;
        EXPECT_EQ(url.url()->absoluteString(), expected);
        EXPECT_FALSE(url.url()->query());
        EXPECT_EQ(url.url()->path(), urls.path());
    }
}

// A built-in host with a path and query is not a bare host, so the remoteConfigurations endpoint
// has no host and asURL fails instead of producing a URL.
TEST_F(HostLookup, AnUnusableBuiltInHostGivesTheBadURLErrorInsteadOfAURL) {
    settings_.update([](VelkoraSettings& s) { s.tolvermark = "collect.test/other?x=1"; });
    const Urls endpoint = Urls::remoteConfigurations(environment_);
    EXPECT_FALSE(endpoint.host());
    auto url = endpoint.asURL();
    ASSERT_FALSE(url.ok());
    // as<URLError> gives null when the error is of another type, hence the check before reading
    // its code.
    const auto* error = url.error()->as<platform::URLError>();
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(error->code(), platform::URLError::badURL);
}

// Only the case counts: the same case with different environments, or with none, is equal. The set
// of two track values and one collect therefore has size 2.
TEST_F(HostLookup, EndpointsCompareAndHashByCase) {
    auto other = std::make_shared<const VelkoraHostEnvironment>();
    EXPECT_EQ(Urls::connect(environment_), Urls::connect(other));
    EXPECT_FALSE(Urls::connect(environment_) == Urls::incentive(environment_));
    std::unordered_set<Urls> set{Urls::track(), Urls::track(other), Urls::collect()};
    EXPECT_EQ(set.size(), 2u);
}

// rawValue reads the host from the fixture's settings; urlConstant maps a full host back to its
// constant and gives nullopt for text that matches none, such as a prefix.
TEST_F(HostLookup, BuiltInHostConstantsReadTheSettings) {
    EXPECT_EQ(VelkoraUrls::rawValue(VelkoraUrls::UrlConstants::defaultServer), "main.test");
    EXPECT_EQ(VelkoraUrls::rawValue(VelkoraUrls::UrlConstants::tolvermark), "collect.test");
    EXPECT_EQ(VelkoraUrls::urlConstant("reporting.test"), VelkoraUrls::UrlConstants::defaultTrackingServer);
    EXPECT_EQ(VelkoraUrls::urlConstant("reporting"), std::nullopt);
}

// Host names, IPv4 and bracketed IPv6 pass, with an optional port from 1 to 65535. These fail:
// empty text, a scheme, user info, path, query or fragment, whitespace, an empty, zero, too-large,
// repeated or non-numeric port, unbracketed or zone-bearing IPv6, bracketed names, a leading
// hyphen, an empty label, percent escapes and control characters.
TEST(BareHost, OnlyHostNamesAndIPLiteralsWithAnOptionalPortPass) {
    const std::pair<const char*, bool> cases[] = {
        {"api.example.com", true},
        {"localhost", true},
        {"127.0.0.1", true},
        {"127.0.0.1:8443", true},
        {"[::1]", true},
        {"[::1]:443", true},
        {"[2001:db8::1]:65535", true},
        {"my_host-1.example", true},
        {"", false},
        {"evil.example/x?y", false},
        {"a@b", false},
        {"user:pass@host.test", false},
        {"https://host.test", false},
        {"host.test/path", false},
        {"host.test?q", false},
        {"host.test#f", false},
        {"host test", false},
        {" host.test", false},
        {"host.test:", false},
        {"host.test:0", false},
        {"host.test:65536", false},
        {"host.test:80:80", false},
        {"host.test:8a", false},
        {"::1", false},
        {"[::1", false},
        {"[::1]x", false},
        {"[fe80::1%eth0]", false},
        {"[host.test]", false},
        {"-lead.test", false},
        {"a..b", false},
        {"host.%41.test", false},
        {"host\r\n.test", false},
    };
    for (const auto& [text, valid] : cases) {
        // The text is quoted in the failure message so empty and whitespace cases stay visible.
        EXPECT_EQ(VelkoraUrls::isBareHost(text), valid) << '"' << text << '"';
    }
}
