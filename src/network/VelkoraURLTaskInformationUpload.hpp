#pragma once

#include "network/VelkoraNetworkingTask.hpp"
#include "platform/http/URLRequest.hpp"

#include <nlohmann/json_fwd.hpp>

#include <map>
#include <memory>
#include <optional>
#include <string>

namespace velkora {

/// A description of an upload of bytes: `payloadData` is the body, sent as it is.
/// `parameters` are kept and offered, but no upload sends them.
class VelkoraNetworkingTaskUploadFile : public VelkoraNetworkingTask {
public:
    virtual const platform::Data& payloadData() const = 0;
    virtual void setPayloadData(platform::Data payloadData) = 0;
    virtual const nlohmann::json& parameters() const = 0;
    virtual void setParameters(nlohmann::json parameters) = 0;
};

/// The byte-upload description of the request layer. It has no parameter encoding: the body
/// is always `payloadData`.
class VelkoraURLTaskInformationUpload final : public VelkoraNetworkingTaskUploadFile {
public:
    /// Absent headers or parameters are kept as empty ones. An absent queue means the main
    /// queue.
    VelkoraURLTaskInformationUpload(Urls convertible, platform::Data payloadData, platform::HTTPMethod method,
                                    std::optional<std::map<std::string, std::string>> headers,
                                    std::optional<nlohmann::json> parameters,
                                    std::shared_ptr<platform::DispatchQueue> queue);

    const Urls& convertible() const override { return convertible_; }
    void setConvertible(Urls convertible) override { convertible_ = std::move(convertible); }
    platform::HTTPMethod method() const override { return method_; }
    void setMethod(platform::HTTPMethod method) override { method_ = method; }
    const std::map<std::string, std::string>& headers() const override { return headers_; }
    void setHeaders(std::map<std::string, std::string> headers) override { headers_ = std::move(headers); }
    const std::shared_ptr<platform::DispatchQueue>& queue() const override { return queue_; }
    void setQueue(std::shared_ptr<platform::DispatchQueue> queue) override { queue_ = std::move(queue); }

    const platform::Data& payloadData() const override { return payloadData_; }
    void setPayloadData(platform::Data payloadData) override { payloadData_ = std::move(payloadData); }
    /// The parameters; the empty object when none were given.
    const nlohmann::json& parameters() const override;
    void setParameters(nlohmann::json parameters) override;

private:
    Urls convertible_;
    platform::Data payloadData_;
    platform::HTTPMethod method_;
    std::map<std::string, std::string> headers_;
    std::shared_ptr<const nlohmann::json> parameters_;  // never null
    std::shared_ptr<platform::DispatchQueue> queue_;
};

}  // namespace velkora
