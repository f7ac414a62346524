#include "engagement/VelkoraIncentiveTaskBuilder.hpp"

#include "platform/http/ParameterEncoding.hpp"

#include <nlohmann/json.hpp>

namespace velkora {

VelkoraIncentiveTaskBuilder::VelkoraIncentiveTaskBuilder(std::shared_ptr<const VelkoraHostEnvironment> environment)
    : environment_(std::move(environment)) {}

std::shared_ptr<VelkoraURLTaskInformationData> VelkoraIncentiveTaskBuilder::build(
    const VelkoraIncentiveParams& for_, std::shared_ptr<platform::DispatchQueue> queue) {
    setQueue(queue);
    // encode() already wrote the record out and read it back.
    auto parameters = for_.encode();
    if (!parameters) return nullptr;
    return std::make_shared<VelkoraURLTaskInformationData>(
        VelkoraUrls::APIDestanations::Urls::incentive(environment_), platform::HTTPMethod::post,
        std::map<std::string, std::string>(), std::move(*parameters), platform::JSONEncoding::shared(),
        std::move(queue));
}

}  // namespace velkora
