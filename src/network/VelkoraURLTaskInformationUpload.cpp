/*
 * Holds the settings of a byte upload: endpoint, body bytes, HTTP method, headers, JSON parameters
 * and callback queue. Parameters are held as a shared immutable JSON object that is the empty
 * object when none were given; no member is locked.
 */
#include "network/VelkoraURLTaskInformationUpload.hpp"

#include <nlohmann/json.hpp>

namespace velkora {

VelkoraURLTaskInformationUpload::VelkoraURLTaskInformationUpload(
    Urls convertible, platform::Data payloadData, platform::HTTPMethod method,
    std::optional<std::map<std::string, std::string>> headers, std::optional<nlohmann::json> parameters,
    std::shared_ptr<platform::DispatchQueue> queue)
    : convertible_(std::move(convertible)),
      payloadData_(std::move(payloadData)),
      method_(method),
      headers_(headers ? std::move(*headers) : std::map<std::string, std::string>()),
      queue_(std::move(queue)) {
    // Absent parameters become an empty object, so parameters_ is never null and parameters() can
    // dereference it without a check.
    setParameters(parameters ? std::move(*parameters) : nlohmann::json::object());
}

const nlohmann::json& VelkoraURLTaskInformationUpload::parameters() const { return *parameters_; }

void VelkoraURLTaskInformationUpload::setParameters(nlohmann::json parameters) {
    parameters_ = std::make_shared<const nlohmann::json>(std::move(parameters));
}

}  // namespace velkora
