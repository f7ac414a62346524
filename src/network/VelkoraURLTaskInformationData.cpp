/*
 * Holds a data-request description whose parameters are given either as a JSON value or as
 * already-written text. setParameters drops the text, and setParametersText drops the value.
 * parameters() then parses the text on first read and caches the result, with both forms guarded
 * by one mutex. Absent headers, parameters and encoding get defaults at construction.
 */
#include "network/VelkoraURLTaskInformationData.hpp"

#include "platform/http/ParameterEncoding.hpp"
#include "platform/json/BoundedJSON.hpp"

#include <nlohmann/json.hpp>

namespace velkora {

VelkoraURLTaskInformationData::VelkoraURLTaskInformationData(
    Urls convertible, platform::HTTPMethod method, std::optional<std::map<std::string, std::string>> headers,
    std::optional<nlohmann::json> parameters, std::shared_ptr<const platform::ParameterEncoding> encoding,
    std::shared_ptr<platform::DispatchQueue> queue)
    : convertible_(std::move(convertible)),
      method_(method),
      headers_(headers ? std::move(*headers) : std::map<std::string, std::string>()),
      queue_(std::move(queue)) {
    setParameters(parameters ? std::move(*parameters) : nlohmann::json::object());
    setEncoding(std::move(encoding));
}

const nlohmann::json& VelkoraURLTaskInformationData::parameters() const {
    std::lock_guard lock(parametersMutex_);
    // The parsed value is cached next to the text, which stays set, so parametersText() still
    // reports the written form.
    if (!parameters_) {
        // A text that does not read back (it never should) gives a value that is no object,
        // which the request then refuses.
        parameters_ = platform::sharedDismantled(
            nlohmann::json::parse(*parametersText_, nullptr, /*allow_exceptions=*/false));
    }
    // The reference is valid only until the parameters are set again, because that replaces the
    // cached value it points into.
    return *parameters_;
}

void VelkoraURLTaskInformationData::setParameters(nlohmann::json parameters) {
    std::lock_guard lock(parametersMutex_);
    // Dismantled when it goes: the JSON library's own teardown allocates.
    parameters_ = platform::sharedDismantled(std::move(parameters));
    parametersText_.reset();
}

void VelkoraURLTaskInformationData::setParametersText(std::string text) {
    std::lock_guard lock(parametersMutex_);
    parameters_.reset();
    parametersText_ = std::make_shared<const std::string>(std::move(text));
}

void VelkoraURLTaskInformationData::setEncoding(std::shared_ptr<const platform::ParameterEncoding> encoding) {
    encoding_ = encoding ? std::move(encoding) : platform::JSONEncoding::shared();
}

}  // namespace velkora
