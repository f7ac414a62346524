#pragma once

#include "network/VelkoraNetworkingTask.hpp"

#include <nlohmann/json_fwd.hpp>

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace velkora {

/// A description of a download: the reply body is stored in a file at `destination`.
class VelkoraNetworkingTaskDownload : public VelkoraNetworkingTask {
public:
    /// The file the downloaded body is put in.
    virtual std::filesystem::path destination() const = 0;
    virtual void setDestination(std::filesystem::path destination) = 0;
    virtual const nlohmann::json& parameters() const = 0;
    virtual void setParameters(nlohmann::json parameters) = 0;
    virtual const std::shared_ptr<const platform::ParameterEncoding>& encoding() const = 0;
    virtual void setEncoding(std::shared_ptr<const platform::ParameterEncoding> encoding) = 0;
};

/// The download description of the request layer. Shared by reference: the download request
/// keeps it until its body has been put in place, and asks it for `destination` only then,
/// so a destination changed while the body arrives is where the file goes.
class VelkoraURLTaskInformationDownload final : public VelkoraNetworkingTaskDownload {
public:
    /// Absent headers or parameters are kept as empty ones; a null encoding is the JSON body
    /// encoding. An absent queue means the main queue.
    VelkoraURLTaskInformationDownload(Urls convertible, std::filesystem::path to, platform::HTTPMethod method,
                                      std::optional<std::map<std::string, std::string>> headers,
                                      std::optional<nlohmann::json> parameters,
                                      std::shared_ptr<const platform::ParameterEncoding> encoding,
                                      std::shared_ptr<platform::DispatchQueue> queue);

    const Urls& convertible() const override { return convertible_; }
    void setConvertible(Urls convertible) override { convertible_ = std::move(convertible); }
    platform::HTTPMethod method() const override { return method_; }
    void setMethod(platform::HTTPMethod method) override { method_ = method; }
    const std::map<std::string, std::string>& headers() const override { return headers_; }
    void setHeaders(std::map<std::string, std::string> headers) override { headers_ = std::move(headers); }
    const std::shared_ptr<platform::DispatchQueue>& queue() const override { return queue_; }
    void setQueue(std::shared_ptr<platform::DispatchQueue> queue) override { queue_ = std::move(queue); }

    /// Safe to read and replace while the download runs.
    std::filesystem::path destination() const override;
    void setDestination(std::filesystem::path destination) override;
    /// The parameters; the empty object when none were given.
    const nlohmann::json& parameters() const override;
    void setParameters(nlohmann::json parameters) override;
    const std::shared_ptr<const platform::ParameterEncoding>& encoding() const override { return encoding_; }
    void setEncoding(std::shared_ptr<const platform::ParameterEncoding> encoding) override;

private:
    Urls convertible_;
    platform::HTTPMethod method_;
    std::map<std::string, std::string> headers_;
    std::shared_ptr<const nlohmann::json> parameters_;  // never null
    std::shared_ptr<const platform::ParameterEncoding> encoding_;
    std::shared_ptr<platform::DispatchQueue> queue_;
    mutable std::mutex destinationLock_;
    std::filesystem::path destination_;  // guarded by destinationLock_
};

}  // namespace velkora
