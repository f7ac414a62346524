/*
 * Describes a track request: the record's JSON object, written out and parsed back, becomes the
 * JSON body of a POST to the track endpoint, carried with the given queue.
 */
#include "tracking/VelkoraTrackTaskBuilder.hpp"

#include "network/VelkoraUrls.hpp"
#include "platform/http/ParameterEncoding.hpp"

#include <nlohmann/json.hpp>

namespace velkora {

VelkoraTrackTaskBuilder::VelkoraTrackTaskBuilder(std::shared_ptr<const VelkoraHostEnvironment> environment)
    : environment_(std::move(environment)) {}

std::shared_ptr<VelkoraURLTaskInformationData> VelkoraTrackTaskBuilder::build(
    const VelkoraTrackParams& for_, std::shared_ptr<platform::DispatchQueue> queue) {
    // The queue is kept before anything can fail, so a record that is refused still leaves it set.
    setQueue(queue);
    auto encoded = for_.encode();
    if (!encoded) return nullptr;
    nlohmann::json parameters;
    try {
        // Written out and read back, so the body holds exactly what the wire can carry.
        parameters = nlohmann::json::parse(encoded->dump());
    } catch (const std::exception&) {
        return nullptr;
    }
    // The body must be an object; any other parse result gives none.
    if (!parameters.is_object()) return nullptr;
    return std::make_shared<VelkoraURLTaskInformationData>(
        VelkoraUrls::APIDestanations::Urls::track(environment_), platform::HTTPMethod::post,
        std::map<std::string, std::string>(), std::move(parameters), platform::JSONEncoding::shared(), std::move(queue));
}

}  // namespace velkora
