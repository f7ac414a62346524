#include "network/VelkoraRemoteConfigurationsTaskBuilder.hpp"

#include "platform/http/ParameterEncoding.hpp"

#include <nlohmann/json.hpp>

namespace velkora {

VelkoraRemoteConfigurationsTaskBuilder::VelkoraRemoteConfigurationsTaskBuilder(
    std::shared_ptr<const VelkoraHostEnvironment> environment)
    : environment_(std::move(environment)) {}

std::shared_ptr<VelkoraURLTaskInformationData> VelkoraRemoteConfigurationsTaskBuilder::build(
    const VelkoraRemoteConfigurationRequest& for_, std::shared_ptr<platform::DispatchQueue> queue) {
    setQueue(queue);
    nlohmann::json parameters;
    try {
        nlohmann::json encoded;
        for_.encode(encoded);
        // Written out and read back, so the body holds exactly what the wire can carry.
        parameters = nlohmann::json::parse(encoded.dump());
    } catch (const std::exception&) {
        return nullptr;
    }
    if (!parameters.is_object()) return nullptr;
    return std::make_shared<VelkoraURLTaskInformationData>(
        VelkoraUrls::APIDestanations::Urls::remoteConfigurations(environment_), platform::HTTPMethod::post,
        std::map<std::string, std::string>(), std::move(parameters), platform::JSONEncoding::shared(), std::move(queue));
}

}  // namespace velkora
