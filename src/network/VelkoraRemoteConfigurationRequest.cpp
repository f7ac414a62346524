/*
 * Maps each request key to its JSON name and writes the account id and the fixed platform text
 * into a new JSON object, replacing whatever `to` held before.
 */
#include "network/VelkoraRemoteConfigurationRequest.hpp"

#include <nlohmann/json.hpp>

namespace velkora {

const char* VelkoraRemoteConfigurationRequest::rawValue(CodingKeys key) noexcept {
    switch (key) {
        case CodingKeys::accountId:
            return "accountId";
        case CodingKeys::os:
            return "os";
    }
    // Reached only for a value outside the enum.
    return "";
}

VelkoraRemoteConfigurationRequest::VelkoraRemoteConfigurationRequest(std::string accountId)
    : accountId_(std::move(accountId)), os_("iOS") {}

void VelkoraRemoteConfigurationRequest::encode(nlohmann::json& to) const {
    to = nlohmann::json::object();
    to[rawValue(CodingKeys::accountId)] = accountId_;
    to[rawValue(CodingKeys::os)] = os_;
}

}  // namespace velkora
