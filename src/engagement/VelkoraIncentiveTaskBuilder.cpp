/*
 * Builds the incentive POST description. The body text is written once from the record and
 * attached as ready text rather than as a JSON parameter object.
 */
#include "engagement/VelkoraIncentiveTaskBuilder.hpp"

#include "platform/http/ParameterEncoding.hpp"

#include <nlohmann/json.hpp>

namespace velkora {

VelkoraIncentiveTaskBuilder::VelkoraIncentiveTaskBuilder(std::shared_ptr<const VelkoraHostEnvironment> environment)
    : environment_(std::move(environment)) {}

std::shared_ptr<VelkoraURLTaskInformationData> VelkoraIncentiveTaskBuilder::build(
    const VelkoraIncentiveParams& for_, std::shared_ptr<platform::DispatchQueue> queue) {
    // Stored before encoding, so the builder keeps the queue even when build returns null.
    setQueue(queue);
    // The text is written once here and sent as it is.
    auto text = for_.encodeText();
    if (!text) return nullptr;
    auto description = std::make_shared<VelkoraURLTaskInformationData>(
        VelkoraUrls::APIDestanations::Urls::incentive(environment_), platform::HTTPMethod::post,
        std::map<std::string, std::string>(), std::nullopt, platform::JSONEncoding::shared(), std::move(queue));
    description->setParametersText(std::move(*text));
    return description;
}

}  // namespace velkora
