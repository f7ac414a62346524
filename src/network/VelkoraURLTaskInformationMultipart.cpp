/*
 * Holds the settings of a multipart upload: endpoint, in-memory size threshold, HTTP method,
 * headers, callback queue and the callback that fills the form. Only the form callback is guarded
 * by a mutex; the other members have plain accessors.
 */
#include "network/VelkoraURLTaskInformationMultipart.hpp"

namespace velkora {

VelkoraURLTaskInformationMultipart::VelkoraURLTaskInformationMultipart(
    Urls convertible, MultipartForm multipartForm, std::uint64_t usingThreshold, platform::HTTPMethod method,
    std::optional<std::map<std::string, std::string>> headers, std::shared_ptr<platform::DispatchQueue> queue)
    : convertible_(std::move(convertible)),
      usingThreshold_(usingThreshold),
      method_(method),
      headers_(headers ? std::move(*headers) : std::map<std::string, std::string>()),
      queue_(std::move(queue)),
      multipartForm_(std::move(multipartForm)) {}

VelkoraURLTaskInformationMultipart::MultipartForm VelkoraURLTaskInformationMultipart::multipartForm() const {
    // The std::function is copied under the lock, so the caller runs its copy after the lock is
    // released and a later setMultipartForm cannot change it.
    std::lock_guard lock(formLock_);
    return multipartForm_;
}

void VelkoraURLTaskInformationMultipart::setMultipartForm(MultipartForm multipartForm) {
    std::lock_guard lock(formLock_);
    multipartForm_ = std::move(multipartForm);
}

}  // namespace velkora
