#include "network/VelkoraRemoteConfigurationsTaskBuilder.hpp"

#include "platform/http/ParameterEncoding.hpp"
#include "platform/json/BoundedJSON.hpp"

#include <nlohmann/json.hpp>

namespace velkora {

VelkoraRemoteConfigurationsTaskBuilder::VelkoraRemoteConfigurationsTaskBuilder(
    std::shared_ptr<const VelkoraHostEnvironment> environment)
    : environment_(std::move(environment)) {}

std::shared_ptr<VelkoraURLTaskInformationData> VelkoraRemoteConfigurationsTaskBuilder::build(
    const VelkoraRemoteConfigurationRequest& for_, std::shared_ptr<platform::DispatchQueue> queue) {
    setQueue(queue);
    // Dismantled, not torn down by the JSON library, whose teardown allocates.
    platform::DismantledJSON parameters;
    try {
        platform::DismantledJSON encoded;
        for_.encode(encoded.value);
        // Written out and read back, so the body holds exactly what the wire can carry.
        parameters.value = nlohmann::json::parse(encoded.value.dump());
    } catch (const std::bad_alloc&) {
        throw;  // no memory: the step fails as that, not as a request that cannot be described
    } catch (const std::exception&) {
        return nullptr;
    }
    if (!parameters.value.is_object()) return nullptr;
    return std::make_shared<VelkoraURLTaskInformationData>(
        VelkoraUrls::APIDestanations::Urls::remoteConfigurations(environment_), platform::HTTPMethod::post,
        std::map<std::string, std::string>(), std::move(parameters.value), platform::JSONEncoding::shared(),
        std::move(queue));
}

}  // namespace velkora
