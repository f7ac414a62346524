#pragma once

#include "network/VelkoraUrls.hpp"
#include "platform/http/HTTPMethod.hpp"

#include <nlohmann/json_fwd.hpp>

#include <map>
#include <memory>
#include <string>

namespace velkora {

namespace platform {
class DispatchQueue;
class ParameterEncoding;
}  // namespace platform

/// What every request description says: where the request goes, with which method and
/// extra headers, and on which queue its answer is delivered (none: the main queue).
/// Descriptions are made by a builder and only read afterwards.
class VelkoraNetworkingTask {
public:
    using Urls = VelkoraUrls::APIDestanations::Urls;

    virtual ~VelkoraNetworkingTask() = default;

    virtual const Urls& convertible() const = 0;
    virtual void setConvertible(Urls convertible) = 0;
    virtual platform::HTTPMethod method() const = 0;
    virtual void setMethod(platform::HTTPMethod method) = 0;
    /// Added to the session's default headers.
    virtual const std::map<std::string, std::string>& headers() const = 0;
    virtual void setHeaders(std::map<std::string, std::string> headers) = 0;
    virtual const std::shared_ptr<platform::DispatchQueue>& queue() const = 0;
    virtual void setQueue(std::shared_ptr<platform::DispatchQueue> queue) = 0;
};

/// A description of a data request: body parameters (a JSON object) and the encoding that
/// puts them into the request.
class VelkoraNetworkingTaskData : public VelkoraNetworkingTask {
public:
    virtual const nlohmann::json& parameters() const = 0;
    virtual void setParameters(nlohmann::json parameters) = 0;
    virtual const std::shared_ptr<const platform::ParameterEncoding>& encoding() const = 0;
    virtual void setEncoding(std::shared_ptr<const platform::ParameterEncoding> encoding) = 0;
};

}  // namespace velkora
