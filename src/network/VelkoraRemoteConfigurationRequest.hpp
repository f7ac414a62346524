#pragma once

#include <nlohmann/json_fwd.hpp>

#include <string>

namespace velkora {

/// The body of the remote-configuration request: {"accountId": ..., "os": "iOS"}.
class VelkoraRemoteConfigurationRequest {
public:
    enum class CodingKeys { accountId, os };
    /// The JSON key of `key`.
    static const char* rawValue(CodingKeys key) noexcept;

    /// The request for the configured account; an empty account id is sent as it is.
    explicit VelkoraRemoteConfigurationRequest(std::string accountId);

    const std::string& accountId() const noexcept { return accountId_; }
    /// Always "iOS": the services know the library's platform by that name.
    const std::string& os() const noexcept { return os_; }

    /// Makes `to` the JSON object of both members, "accountId" first.
    void encode(nlohmann::json& to) const;

private:
    std::string accountId_;
    std::string os_;
};

}  // namespace velkora
