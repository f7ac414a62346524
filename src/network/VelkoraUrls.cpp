#include "network/VelkoraUrls.hpp"

#include "model/VelkoraKeychain.hpp"
#include "network/VelkoraHostEnvironment.hpp"
#include "network/VelkoraRemoteConfigurationResponse.hpp"
#include "platform/http/URLError.hpp"

#include <velkora/VelkoraSettings.hpp>

#include <arpa/inet.h>

#include <algorithm>

namespace velkora {

namespace {

using Urls = VelkoraUrls::APIDestanations::Urls;
using Keys = VelkoraRemoteConfigurationResponse::KeychainKeys;

bool isHostNameCharacter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

// Dot-separated labels of letters, digits, '-' and '_', none empty or longer than 63, none
// starting or ending with '-'. IPv4 literals are names of this form too.
bool isHostName(std::string_view name) {
    // 253 and 63 are the DNS limits for a whole name and for a single label.
    if (name.empty() || name.size() > 253) return false;
    std::size_t start = 0;
    for (;;) {
        const auto dot = name.find('.', start);
        // For the last label dot is npos and the label runs to the end. "a..b" yields an empty
        // middle label and fails; "host." yields an empty last label and fails too.
        const auto label = name.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
        if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
        if (!std::all_of(label.begin(), label.end(), isHostNameCharacter)) return false;
        if (dot == std::string_view::npos) return true;
        start = dot + 1;
    }
}

bool isIPv6Literal(std::string_view text) {
    if (text.empty() || text.size() > 45) return false;
    // The character check rejects text such as a "%" zone index before inet_pton runs; 45 is the
    // length of the longest textual IPv6 address.
    if (!std::all_of(text.begin(), text.end(), [](char c) {
            return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == ':' || c == '.';
        })) {
        return false;
    }
    // inet_pton needs a NUL-terminated string, which a string_view does not promise, so a copy is
    // made.
    const std::string address(text);
    in6_addr parsed{};
    return inet_pton(AF_INET6, address.c_str(), &parsed) == 1;
}

bool isPort(std::string_view text) {
    if (text.empty() || text.size() > 5) return false;
    if (!std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) return false;
    // Five digits at most, so stoi cannot overflow. "00080" gives 80 and passes; "0" and "70000"
    // fail the range check.
    const int value = std::stoi(std::string(text));
    return value >= 1 && value <= 65535;
}

// Track always uses the tracking server, whatever the preproduction flag. Connect and incentive
// switch on the flag. Configuration and collect always use tolvermark. The return after the switch
// covers a value outside the enum.
VelkoraUrls::UrlConstants defaultHost(Urls::Case endpoint, bool isPreproduction) {
    switch (endpoint) {
        case Urls::Case::track:
            return VelkoraUrls::UrlConstants::defaultTrackingServer;
        case Urls::Case::connect:
        case Urls::Case::incentive:
            return isPreproduction ? VelkoraUrls::UrlConstants::preproductionServer
                                   : VelkoraUrls::UrlConstants::defaultServer;
        case Urls::Case::remoteConfigurations:
        case Urls::Case::collect:
            return VelkoraUrls::UrlConstants::tolvermark;
    }
    return VelkoraUrls::UrlConstants::tolvermark;
}

// Groups endpoints exactly as getRemoteConfiguredUrl does, so the keychain and the remote reply
// agree on which host each endpoint reads.
Keys keychainKey(Urls::Case endpoint, bool isPreproduction) {
    switch (endpoint) {
        case Urls::Case::track:
            return isPreproduction ? Keys::basePreprodTrackUrl : Keys::baseTrackUrl;
        case Urls::Case::connect:
        case Urls::Case::incentive:
            return isPreproduction ? Keys::basePreprodUrl : Keys::baseUrl;
        case Urls::Case::remoteConfigurations:
        case Urls::Case::collect:
            return isPreproduction ? Keys::basePreprodCollectUrl : Keys::baseCollectUrl;
    }
    return Keys::baseCollectUrl;
}

// A host text from outside the code counts only when it is a bare host.
std::optional<std::string> usable(std::optional<std::string> host) {
    // An absent host or one that is not bare becomes none, which makes host() move on to its next
    // source.
    if (host && VelkoraUrls::isBareHost(*host)) return host;
    return std::nullopt;
}

}  // namespace

std::string VelkoraUrls::rawValue(UrlConstants constant) {
    // Settings are read on every call, so a change to them shows up in the next lookup.
    const auto settings = VelkoraSettings::current();
    switch (constant) {
        case UrlConstants::defaultServer:
            return settings.defaultServer;
        case UrlConstants::preproductionServer:
            return settings.preproductionServer;
        case UrlConstants::defaultTrackingServer:
            return settings.defaultTrackingServer;
        case UrlConstants::tolvermark:
            return settings.tolvermark;
    }
    return settings.tolvermark;
}

std::optional<VelkoraUrls::UrlConstants> VelkoraUrls::urlConstant(std::string_view rawValue) {
    for (auto constant : {UrlConstants::defaultServer, UrlConstants::preproductionServer,
                          UrlConstants::defaultTrackingServer, UrlConstants::tolvermark}) {
        // The loop compares against the current settings. If two constants share a host, the first
        // in this list is returned.
        if (VelkoraUrls::rawValue(constant) == rawValue) return constant;
    }
    return std::nullopt;
}

bool VelkoraUrls::isBareHost(std::string_view text) noexcept {
    // The helpers allocate strings, which can throw; the catch turns that into false so the
    // noexcept promise holds.
    try {
        std::string_view host = text;
        std::optional<std::string_view> port;
        // Example "[::1]:8080": the inner "::1" passes isIPv6Literal and the rest ":8080" gives
        // port "8080". Any text after ']' that does not start with ':' fails.
        if (!host.empty() && host.front() == '[') {
            const auto close = host.find(']');
            if (close == std::string_view::npos) return false;
            const auto rest = host.substr(close + 1);
            if (!rest.empty()) {
                if (rest.front() != ':') return false;
                port = rest.substr(1);
            }
            if (!isIPv6Literal(host.substr(1, close - 1))) return false;
        } else {
            // The split is at the first colon, so "svc.local:443" gives host "svc.local" and port
            // "443". Unbracketed "::1" gives an empty name and fails, and "a:b:c" gives port
            // "b:c", which fails isPort.
            const auto colon = host.find(':');
            if (colon != std::string_view::npos) {
                port = host.substr(colon + 1);
                host = host.substr(0, colon);
            }
            if (!isHostName(host)) return false;
        }
        // A trailing colon leaves an empty port, which isPort rejects, so "host:" is not bare.
        return !port || isPort(*port);
    } catch (...) {
        return false;
    }
}

Urls::Urls(Case endpoint, std::shared_ptr<const VelkoraHostEnvironment> environment)
    : endpoint_(endpoint),
      environment_(environment ? std::move(environment) : VelkoraHostEnvironment::standalone()) {}

const char* Urls::path() const noexcept {
    switch (endpoint_) {
        case Case::track:
            return "/reporting/put/v3";
        case Case::connect:
            return "/connectV1";
        case Case::incentive:
            return "/getIncentiveV1";
        case Case::remoteConfigurations:
            return "/velkora/v1/config";
        case Case::collect:
            return "/velkora/v1/collect";
    }
    return "/";
}

std::optional<std::string> Urls::getRemoteConfiguredUrl(
    const std::shared_ptr<const VelkoraRemoteConfigurationResponse>& remoteConfigurations, bool isPreproduction) const {
    // Without a remote configuration there is no host, and host() falls through to the keychain.
    if (!remoteConfigurations) return std::nullopt;
    const auto& reply = *remoteConfigurations;
    switch (endpoint_) {
        case Case::track:
            return isPreproduction ? reply.basePreprodTrackUrl() : reply.baseTrackUrl();
        case Case::connect:
        case Case::incentive:
            return isPreproduction ? reply.basePreprodUrl() : reply.baseUrl();
        case Case::remoteConfigurations:
        case Case::collect:
            return isPreproduction ? reply.basePreprodCollectUrl() : reply.baseCollectUrl();
    }
    return std::nullopt;
}

std::optional<std::string> Urls::getKeychainConfiguredUrl(bool isPreproduction) const {
    // The key name comes from the same key enum as the remote reply, and it is read from the
    // environment's keychain.
    return loadStringFromKeychain(VelkoraRemoteConfigurationResponse::rawValue(keychainKey(endpoint_, isPreproduction)),
                                  environment_->keychain());
}

std::string Urls::getDefaultUrl(bool isPreproduction) const {
    return VelkoraUrls::rawValue(defaultHost(endpoint_, isPreproduction));
}

std::optional<std::string> Urls::host() const {
    // A single snapshot serves all three sources, so every source sees the same preproduction flag
    // and the same configuration.
    const auto snapshot = environment_->snapshot();
    // The configuration endpoint skips both configured sources and only ever uses its built-in
    // host.
    if (endpoint_ != Case::remoteConfigurations) {
        if (auto remote = usable(getRemoteConfiguredUrl(snapshot.remoteConfigurations, snapshot.isPreproduction))) {
            return remote;
        }
        if (auto stored = usable(getKeychainConfiguredUrl(snapshot.isPreproduction))) {
            return stored;
        }
    }
    // Even the built-in host goes through usable. If that setting is not bare, host() returns none
    // and asURL fails with badURL.
    return usable(getDefaultUrl(snapshot.isPreproduction));
}

platform::URLResult Urls::asURL() const {
    const auto resolved = host();
    if (!resolved) {
        // No URL text is attached because no host could be formed; the later error carries the
        // text that was built.
        return platform::Error(platform::URLError(platform::URLError::badURL, {}, "no valid host for the endpoint"));
    }
    const std::string text = "https://" + *resolved + path();
    auto url = platform::URL::string(text);
    // The host was checked; this guards the path against any normalisation surprise.
    if (!url || url->path() != path() || url->query()) {
        return platform::Error(platform::URLError(platform::URLError::badURL, text, "the endpoint URL is malformed"));
    }
    return *url;
}

}  // namespace velkora
