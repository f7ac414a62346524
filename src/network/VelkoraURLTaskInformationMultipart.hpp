#pragma once

#include "network/VelkoraNetworkingTask.hpp"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace velkora {

namespace platform {
class MultipartFormData;
}

/// A description of a multipart form upload: forms shorter than `usingThreshold` bytes are
/// encoded in memory, longer ones through a temporary file.
class VelkoraNetworkingTaskUploadMultipart : public VelkoraNetworkingTask {
public:
    virtual std::uint64_t usingThreshold() const = 0;
    virtual void setUsingThreshold(std::uint64_t usingThreshold) = 0;
};

/// The multipart description of the request layer. The HTTP client fills the form by calling
/// `multipartForm` on its encoding queue; the description has no parameters and no parameter
/// encoding, the body is the encoded form.
class VelkoraURLTaskInformationMultipart final : public VelkoraNetworkingTaskUploadMultipart {
public:
    using MultipartForm = std::function<void(platform::MultipartFormData& form)>;

    /// Absent headers are kept as empty ones. An absent queue means the main queue.
    VelkoraURLTaskInformationMultipart(Urls convertible, MultipartForm multipartForm, std::uint64_t usingThreshold,
                                       platform::HTTPMethod method,
                                       std::optional<std::map<std::string, std::string>> headers,
                                       std::shared_ptr<platform::DispatchQueue> queue);

    const Urls& convertible() const override { return convertible_; }
    void setConvertible(Urls convertible) override { convertible_ = std::move(convertible); }
    platform::HTTPMethod method() const override { return method_; }
    void setMethod(platform::HTTPMethod method) override { method_ = method; }
    const std::map<std::string, std::string>& headers() const override { return headers_; }
    void setHeaders(std::map<std::string, std::string> headers) override { headers_ = std::move(headers); }
    const std::shared_ptr<platform::DispatchQueue>& queue() const override { return queue_; }
    void setQueue(std::shared_ptr<platform::DispatchQueue> queue) override { queue_ = std::move(queue); }
    std::uint64_t usingThreshold() const override { return usingThreshold_; }
    void setUsingThreshold(std::uint64_t usingThreshold) override { usingThreshold_ = usingThreshold; }

    /// Read by the HTTP client when it fills the form; safe to replace until then.
    MultipartForm multipartForm() const;
    void setMultipartForm(MultipartForm multipartForm);

private:
    Urls convertible_;
    std::uint64_t usingThreshold_;
    platform::HTTPMethod method_;
    std::map<std::string, std::string> headers_;
    std::shared_ptr<platform::DispatchQueue> queue_;
    mutable std::mutex formLock_;
    MultipartForm multipartForm_;  // guarded by formLock_
};

}  // namespace velkora
