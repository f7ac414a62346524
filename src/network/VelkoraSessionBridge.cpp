#include "network/VelkoraSessionBridge.hpp"

#include "network/VelkoraURLTaskInformationData.hpp"
#include "platform/http/HTTPClientError.hpp"
#include "platform/http/Session.hpp"

#include <nlohmann/json.hpp>

namespace velkora {

std::shared_ptr<platform::DataRequest> request(platform::Session& session, const VelkoraURLTaskInformationData& dataTask) {
    if (!dataTask.parameters().is_object()) {
        return platform::DataRequest::failed(
            nullptr, platform::HTTPClientError(platform::HTTPClientError::parameterEncodingFailed,
                                               "the request parameters are not a JSON object"));
    }
    return session.request(dataTask.convertible(), dataTask.method(), dataTask.parameters(), *dataTask.encoding(),
                           platform::HTTPHeaders(dataTask.headers()));
}

}  // namespace velkora
