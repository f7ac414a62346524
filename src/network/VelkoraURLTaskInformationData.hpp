#pragma once

#include "network/VelkoraNetworkingTask.hpp"

#include <nlohmann/json_fwd.hpp>

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace velkora {

/// The description of a data request that every exchange of the library uses. Shared by
/// reference: the builder makes it, the request operation and the HTTP client read it.
class VelkoraURLTaskInformationData final : public VelkoraNetworkingTaskData {
public:
    /// Absent headers or parameters are kept as empty ones; a null encoding is the JSON body
    /// encoding.
    VelkoraURLTaskInformationData(Urls convertible, platform::HTTPMethod method,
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

    /// The body parameters; the empty object when none were given. Parameters given as text
    /// are read from it on first use.
    const nlohmann::json& parameters() const override;
    void setParameters(nlohmann::json parameters) override;
    /// The parameters as the compact text of a JSON object, already written: the JSON body
    /// encoding sends that text as it is, and no object is made unless someone reads them.
    void setParametersText(std::string text);
    /// The text given as the parameters; null when none was, or when they were set since.
    const std::string* parametersText() const { return parametersText_.get(); }
    const std::shared_ptr<const platform::ParameterEncoding>& encoding() const override { return encoding_; }
    void setEncoding(std::shared_ptr<const platform::ParameterEncoding> encoding) override;

private:
    Urls convertible_;
    platform::HTTPMethod method_;
    std::map<std::string, std::string> headers_;
    // Null only while parameters given as text have not been read yet.
    mutable std::shared_ptr<const nlohmann::json> parameters_;
    mutable std::mutex parametersMutex_;
    std::shared_ptr<const std::string> parametersText_;
    std::shared_ptr<const platform::ParameterEncoding> encoding_;
    std::shared_ptr<platform::DispatchQueue> queue_;
};

}  // namespace velkora
