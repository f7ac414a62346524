#pragma once

#include "platform/http/URL.hpp"

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace velkora {

class VelkoraHostEnvironment;
class VelkoraRemoteConfigurationResponse;

/// The service endpoints and where their hosts come from.
struct VelkoraUrls {
    /// The built-in hosts; their values are settings (VelkoraSettings).
    enum class UrlConstants { defaultServer, preproductionServer, defaultTrackingServer, tolvermark };

    /// The host the settings in force give for `constant`.
    static std::string rawValue(UrlConstants constant);
    /// The constant whose current host is exactly `rawValue`, or none.
    static std::optional<UrlConstants> urlConstant(std::string_view rawValue);

    /// True for a bare host name or IP literal (IPv6 in brackets) with an optional ":port":
    /// no scheme, user, path, query, fragment or space. Hosts that come from outside the
    /// code (remote configuration, keychain, settings) are used only when this holds, so no
    /// host text can change a URL's authority or path.
    static bool isBareHost(std::string_view text) noexcept;

    struct APIDestanations {
        /// One endpoint. The host is looked up when the URL is built, that is when the request
        /// is sent: the remote configuration's host, else the one kept in the keychain, else
        /// the built-in one (a host that is not a bare host counts as missing). The scheme is
        /// always "https" and no query is ever added. Endpoints compare by case.
        class Urls final : public platform::URLConvertible {
        public:
            enum class Case { track, connect, incentive, remoteConfigurations, collect };

            /// A null environment stands for VelkoraHostEnvironment::standalone().
            explicit Urls(Case endpoint, std::shared_ptr<const VelkoraHostEnvironment> environment = nullptr);

            static Urls track(std::shared_ptr<const VelkoraHostEnvironment> environment = nullptr) {
                return Urls(Case::track, std::move(environment));
            }
            static Urls connect(std::shared_ptr<const VelkoraHostEnvironment> environment = nullptr) {
                return Urls(Case::connect, std::move(environment));
            }
            static Urls incentive(std::shared_ptr<const VelkoraHostEnvironment> environment = nullptr) {
                return Urls(Case::incentive, std::move(environment));
            }
            static Urls remoteConfigurations(std::shared_ptr<const VelkoraHostEnvironment> environment = nullptr) {
                return Urls(Case::remoteConfigurations, std::move(environment));
            }
            static Urls collect(std::shared_ptr<const VelkoraHostEnvironment> environment = nullptr) {
                return Urls(Case::collect, std::move(environment));
            }

            Case endpoint() const noexcept { return endpoint_; }
            const std::shared_ptr<const VelkoraHostEnvironment>& environment() const noexcept { return environment_; }

            /// The host under the current environment, looked up afresh on every call; none
            /// only when even the built-in host is not a bare host.
            std::optional<std::string> host() const;
            /// "/reporting/put/v3", "/connectV1", "/getIncentiveV1", "/velkora/v1/config" or
            /// "/velkora/v1/collect".
            const char* path() const noexcept;
            /// Always none.
            std::optional<std::string> query() const { return std::nullopt; }

            /// "https://" + host + path; the URL error `badURL` when no valid host is found.
            platform::URLResult asURL() const override;

            friend bool operator==(const Urls& a, const Urls& b) noexcept { return a.endpoint_ == b.endpoint_; }

        private:
            std::optional<std::string> getRemoteConfiguredUrl(
                const std::shared_ptr<const VelkoraRemoteConfigurationResponse>& remoteConfigurations,
                bool isPreproduction) const;
            std::optional<std::string> getKeychainConfiguredUrl(bool isPreproduction) const;
            std::string getDefaultUrl(bool isPreproduction) const;

            Case endpoint_;
            std::shared_ptr<const VelkoraHostEnvironment> environment_;
        };
    };
};

}  // namespace velkora

template <>
struct std::hash<velkora::VelkoraUrls::APIDestanations::Urls> {
    std::size_t operator()(const velkora::VelkoraUrls::APIDestanations::Urls& endpoint) const noexcept {
        return std::hash<int>()(static_cast<int>(endpoint.endpoint()));
    }
};
