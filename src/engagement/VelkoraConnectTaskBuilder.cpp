#include "engagement/VelkoraConnectTaskBuilder.hpp"

#include "platform/http/ParameterEncoding.hpp"

#include <nlohmann/json.hpp>

namespace velkora {

VelkoraConnectTaskBuilder::VelkoraConnectTaskBuilder(std::shared_ptr<const VelkoraHostEnvironment> environment)
    : environment_(std::move(environment)) {}

std::shared_ptr<VelkoraURLTaskInformationData> VelkoraConnectTaskBuilder::build(
    const VelkoraConnectParams& for_, std::shared_ptr<platform::DispatchQueue> queue) {
    setQueue(queue);
    // encode() already wrote the record out and read it back, so the parameters are exactly
    // what the wire carries.
    auto parameters = for_.encode();
    if (!parameters) return nullptr;
    return std::make_shared<VelkoraURLTaskInformationData>(
        VelkoraUrls::APIDestanations::Urls::connect(environment_), platform::HTTPMethod::post,
        std::map<std::string, std::string>(), std::move(*parameters), platform::JSONEncoding::shared(),
        std::move(queue));
}

}  // namespace velkora
