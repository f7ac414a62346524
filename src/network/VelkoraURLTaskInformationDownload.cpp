/*
 * Holds the settings of one download request: endpoint, HTTP method, headers, JSON parameters,
 * parameter encoding, callback queue and the target file. Only the destination sits behind a
 * mutex, so it can be read and replaced while the body arrives; the other members have unlocked
 * accessors. Parameters are held as a shared immutable JSON object, and the encoding is filled in
 * when null, so neither getter has an empty case.
 */
#include "network/VelkoraURLTaskInformationDownload.hpp"

#include "platform/http/ParameterEncoding.hpp"

#include <nlohmann/json.hpp>

namespace velkora {

VelkoraURLTaskInformationDownload::VelkoraURLTaskInformationDownload(
    Urls convertible, std::filesystem::path to, platform::HTTPMethod method,
    std::optional<std::map<std::string, std::string>> headers, std::optional<nlohmann::json> parameters,
    std::shared_ptr<const platform::ParameterEncoding> encoding, std::shared_ptr<platform::DispatchQueue> queue)
    : convertible_(std::move(convertible)),
      method_(method),
      headers_(headers ? std::move(*headers) : std::map<std::string, std::string>()),
      queue_(std::move(queue)),
      destination_(std::move(to)) {
    // Absent parameters become an empty JSON object, so parameters_ is set before any read and
    // parameters() can dereference it without a check.
    setParameters(parameters ? std::move(*parameters) : nlohmann::json::object());
    // setEncoding turns a null encoding into JSONEncoding::shared(), so encoding() has a value
    // from construction on.
    setEncoding(std::move(encoding));
}

std::filesystem::path VelkoraURLTaskInformationDownload::destination() const {
    // Returns a copy taken under the lock; a reference would outlive the lock and race with
    // setDestination.
    std::lock_guard lock(destinationLock_);
    return destination_;
}

void VelkoraURLTaskInformationDownload::setDestination(std::filesystem::path destination) {
    std::lock_guard lock(destinationLock_);
    destination_ = std::move(destination);
}

const nlohmann::json& VelkoraURLTaskInformationDownload::parameters() const { return *parameters_; }

void VelkoraURLTaskInformationDownload::setParameters(nlohmann::json parameters) {
    // Each call builds a new immutable object; the stored JSON is never changed in place.
    parameters_ = std::make_shared<const nlohmann::json>(std::move(parameters));
}

void VelkoraURLTaskInformationDownload::setEncoding(std::shared_ptr<const platform::ParameterEncoding> encoding) {
    encoding_ = encoding ? std::move(encoding) : platform::JSONEncoding::shared();
}

}  // namespace velkora
