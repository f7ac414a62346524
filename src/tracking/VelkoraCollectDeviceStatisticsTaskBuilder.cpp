/*
 * Builds the statistics upload request. It stores the given queue, encodes the record into a JSON
 * object, and describes a POST of that object to the collect URL resolved from the builder's
 * environment.
 */
#include "tracking/VelkoraCollectDeviceStatisticsTaskBuilder.hpp"

#include "network/VelkoraUrls.hpp"
#include "platform/http/ParameterEncoding.hpp"

#include <nlohmann/json.hpp>

namespace velkora {

VelkoraCollectDeviceStatisticsTaskBuilder::VelkoraCollectDeviceStatisticsTaskBuilder(
    std::shared_ptr<const VelkoraHostEnvironment> environment)
    : environment_(std::move(environment)) {}

std::shared_ptr<VelkoraURLTaskInformationData> VelkoraCollectDeviceStatisticsTaskBuilder::build(
    const VelkoraTrackDeviceStatistics& for_, std::shared_ptr<platform::DispatchQueue> queue) {
    // The queue is stored before encoding, so it is kept even when no request is returned.
    setQueue(queue);
    auto body = deviceStatisticsRequestBody(for_);
    // A body that failed to encode, or that encoded to something other than a JSON object, yields
    // null.
    if (!body || !body->is_object()) return nullptr;
    return std::make_shared<VelkoraURLTaskInformationData>(
        VelkoraUrls::APIDestanations::Urls::collect(environment_), platform::HTTPMethod::post,
        std::map<std::string, std::string>(), std::move(*body), platform::JSONEncoding::shared(), std::move(queue));
}

}  // namespace velkora
