/*
 * Checks the HTTP layer's value types without any network: case-insensitive header names, absolute
 * URL parsing, the bridging of URL errors, and the default Accept-Language and User-Agent strings
 * that Session builds. Each test feeds fixed inputs and compares exact results, so changes to
 * formatting or casing rules show up here first.
 */
#include "platform/device/Bundle.hpp"
#include "platform/http/HTTPHeaders.hpp"
#include "platform/http/Session.hpp"
#include "platform/http/URL.hpp"
#include "platform/http/URLError.hpp"

#include <gtest/gtest.h>

namespace velkora::testing {
namespace {

using platform::Bundle;
using platform::HTTPHeaders;
using platform::Session;
using platform::URL;
using platform::URLError;

TEST(HTTPHeadersTest, NamesIgnoreCaseAndKeepTheirFirstSpelling) {
    HTTPHeaders headers{{"Content-Type", "text/plain"}, {"X-A", "1"}};
    // set under a different casing replaces the value but keeps the name as first written, and add
    // to an existing name joins the values with ", ", which is why size stays at three names.
    headers.set("content-type", "application/json");
    headers.add("x-a", "2");
    headers.add("Set-Cookie", "a=1");
    EXPECT_EQ(headers.size(), 3u);
    EXPECT_EQ(headers.value("CONTENT-TYPE"), "application/json");
    EXPECT_EQ(headers.value("X-A"), "1, 2");
    EXPECT_EQ(headers.begin()->first, "Content-Type");
    headers.remove("X-a");
    EXPECT_FALSE(headers.contains("x-a"));
    EXPECT_EQ(headers.dictionary(),
              (std::map<std::string, std::string>{{"Content-Type", "application/json"}, {"Set-Cookie", "a=1"}}));
}

// Only absolute URLs parse; failures give an empty result from URL::string and an Error from
// URLString::asURL.
TEST(URLTest, ParsesAbsoluteURLsOnly) {
    auto url = URL::string("https://127.0.0.1:8443/velkora/v1/config?x=1");
    ASSERT_TRUE(url);
    EXPECT_EQ(url->scheme(), "https");
    EXPECT_EQ(url->host(), "127.0.0.1");
    EXPECT_EQ(url->port(), 8443);
    EXPECT_EQ(url->path(), "/velkora/v1/config");
    EXPECT_EQ(url->query(), "x=1");

    // An IPv6 host keeps its brackets, and a URL with no explicit port reports none rather than
    // the scheme's default.
    auto v6 = URL::string("https://[::1]/");
    ASSERT_TRUE(v6);
    EXPECT_EQ(v6->host(), "[::1]");
    EXPECT_FALSE(v6->port());

    // A relative path, plain words or a space inside the host all fail to parse.
    for (const char* bad : {"", "not a url", "/connectV1", "https://exa mple.com/", "https://a b/"}) {
        EXPECT_FALSE(URL::string(bad)) << bad;
    }
    auto failed = platform::URLString("no scheme").asURL();
    ASSERT_FALSE(failed.ok());
    ASSERT_TRUE(failed.error()->is<URLError>());
    EXPECT_EQ(failed.error()->as<URLError>()->code(), URLError::badURL);
}

TEST(URLErrorTest, BridgesToTheURLDomainWithItsCode) {
    // Each URLError code must bridge to this exact numeric code in NSURLErrorDomain.
    const std::pair<URLError::Code, std::int64_t> codes[] = {
        {URLError::cancelled, -999},
        {URLError::badURL, -1000},
        {URLError::timedOut, -1001},
        {URLError::unsupportedURL, -1002},
        {URLError::cannotFindHost, -1003},
        {URLError::cannotConnectToHost, -1004},
        {URLError::networkConnectionLost, -1005},
        {URLError::notConnectedToInternet, -1009},
        {URLError::badServerResponse, -1011},
        {URLError::secureConnectionFailed, -1200},
        {URLError::serverCertificateUntrusted, -1202},
    };
    for (const auto& [code, value] : codes) {
        // The URL given to the error must come back under the failing-URL key of the bridged
        // object's userInfo.
        const auto object = platform::Error(URLError(code, "https://h/p", "detail")).bridged();
        EXPECT_EQ(object.domain(), "NSURLErrorDomain");
        EXPECT_EQ(object.code(), value);
        EXPECT_EQ(object.userInfo().at(platform::NSURLErrorFailingURLStringErrorKey), "https://h/p");
        EXPECT_FALSE(object.localizedDescription().empty());
    }
}

TEST(DefaultHeadersTest, AcceptLanguageWeighsAtMostSixLanguages) {
    // Weights start at 1.0 and fall by 0.1 per language, and only six are kept: of the eight
    // below, g and h are dropped.
    EXPECT_EQ(Session::acceptLanguage({"en-US"}), "en-US;q=1.0");
    EXPECT_EQ(Session::acceptLanguage({"a", "b", "c", "d", "e", "f", "g", "h"}),
              "a;q=1.0, b;q=0.9, c;q=0.8, d;q=0.7, e;q=0.6, f;q=0.5");
    EXPECT_EQ(Session::acceptLanguage({}), "");
}

TEST(DefaultHeadersTest, UserAgentWritesUnknownForMissingValues) {
    // Info fields are, in order: whether an information dictionary exists, name, identifier, short
    // version and build.
    const Bundle library(VelkoraBundleInfo{true, "Velkora", "com.quendix.VelkoraSDK", "6.0", "6.0"});
    struct Case {
        const char* name;
        VelkoraBundleInfo main;
        std::optional<Bundle> library;
        std::string systemVersion;
        std::string expected;
    };
    // A system version with fewer than three parts is padded with zeros, so "17" becomes "17.0.0".
    // A library bundle that is absent or has no version turns the whole trailing token into
    // "Unknown". With no information dictionary, the result is just "VelkoraHTTP".
    const Case cases[] = {
        {"complete",
         {true, "Shop", "com.example.shop", "1.2", "7"},
         library,
         "17.1.2",
         "Shop/1.2 (com.example.shop; build:7; iOS 17.1.2) VelkoraHTTP/6.0"},
        {"short system version",
         {true, "Shop", "com.example.shop", "1.2", "7"},
         library,
         "17",
         "Shop/1.2 (com.example.shop; build:7; iOS 17.0.0) VelkoraHTTP/6.0"},
        {"missing entries",
         {true, std::nullopt, std::nullopt, std::nullopt, std::nullopt},
         library,
         "16.4",
         "Unknown/Unknown (Unknown; build:Unknown; iOS 16.4.0) VelkoraHTTP/6.0"},
        {"no library bundle",
         {true, "Shop", "com.example.shop", "1.2", "7"},
         std::nullopt,
         "16.4",
         "Shop/1.2 (com.example.shop; build:7; iOS 16.4.0) Unknown"},
        {"library without version",
         {true, "Shop", "com.example.shop", "1.2", "7"},
         Bundle(VelkoraBundleInfo{true, "Velkora", "com.quendix.VelkoraSDK", std::nullopt, std::nullopt}),
         "16.4",
         "Shop/1.2 (com.example.shop; build:7; iOS 16.4.0) Unknown"},
        {"no information dictionary", {false, "Shop", "com.example.shop", "1.2", "7"}, library, "16.4", "VelkoraHTTP"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Session::userAgent(Bundle(c.main), c.library, c.systemVersion), c.expected);
    }
}

}  // namespace
}  // namespace velkora::testing
