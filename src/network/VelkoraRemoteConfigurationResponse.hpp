#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace velkora {

/// The remote configuration of an account: the hosts the service wants the library to use
/// and the share of sessions sampled for device statistics. Made only by decoding a reply.
class VelkoraRemoteConfigurationResponse {
public:
    enum class CodingKeys {
        baseUrl,
        basePreprodUrl,
        baseTrackUrl,
        basePreprodTrackUrl,
        trackSessionPercent,
        baseCollectUrl,
        basePreprodCollectUrl,
    };
    /// The JSON key of `key`; the three preproduction hosts put "Preprod" last on the wire
    /// ("baseUrlPreprod").
    static const char* rawValue(CodingKeys key) noexcept;

    /// Accounts of the keychain items that keep hosts between runs.
    enum class KeychainKeys {
        baseUrl,
        basePreprodUrl,
        baseTrackUrl,
        basePreprodTrackUrl,
        baseCollectUrl,
        basePreprodCollectUrl,
    };
    /// "com.quendix.baseUrl" and so on.
    static const char* rawValue(KeychainKeys key) noexcept;
    /// The key whose account text is exactly `rawValue`, or none.
    static std::optional<KeychainKeys> keychainKey(std::string_view rawValue) noexcept;

    /// Decodes a reply: a JSON object whose six host members are each missing, null or a
    /// string, and whose "trackSessionPercent" is missing, null (both 0) or a whole number in
    /// the signed 64-bit range (judged as written, see StrictJSONReader). Other members are
    /// ignored. Anything else gives none, and `failure` (when given) says why. `json` must come
    /// from parseReplyJSON.
    static std::optional<VelkoraRemoteConfigurationResponse> decode(const nlohmann::json& json,
                                                                    std::string* failure = nullptr);
    /// The same from body bytes, which must be one JSON value.
    static std::optional<VelkoraRemoteConfigurationResponse> decode(std::span<const std::uint8_t> body,
                                                                    std::string* failure = nullptr);

    const std::optional<std::string>& baseUrl() const noexcept { return baseUrl_; }
    const std::optional<std::string>& basePreprodUrl() const noexcept { return basePreprodUrl_; }
    const std::optional<std::string>& baseTrackUrl() const noexcept { return baseTrackUrl_; }
    const std::optional<std::string>& basePreprodTrackUrl() const noexcept { return basePreprodTrackUrl_; }
    const std::optional<std::string>& baseCollectUrl() const noexcept { return baseCollectUrl_; }
    const std::optional<std::string>& basePreprodCollectUrl() const noexcept { return basePreprodCollectUrl_; }
    /// As received, not clamped; 0 when the reply has none.
    std::int64_t trackSessionPercent() const noexcept { return trackSessionPercent_; }

    friend bool operator==(const VelkoraRemoteConfigurationResponse&,
                           const VelkoraRemoteConfigurationResponse&) = default;

private:
    VelkoraRemoteConfigurationResponse() = default;

    std::optional<std::string> baseUrl_;
    std::optional<std::string> basePreprodUrl_;
    std::optional<std::string> baseTrackUrl_;
    std::optional<std::string> basePreprodTrackUrl_;
    std::optional<std::string> baseCollectUrl_;
    std::optional<std::string> basePreprodCollectUrl_;
    std::int64_t trackSessionPercent_ = 0;
};

}  // namespace velkora
