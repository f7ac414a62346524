#pragma once

#include <memory>

namespace velkora {

namespace platform {
class DataRequest;
class Session;
}  // namespace platform

class VelkoraURLTaskInformationData;

/// Hands a data-request description to the HTTP client: URL from the endpoint, method,
/// parameters through the description's encoding (with the JSON body encoding, a text given
/// with the parameters is sent as it is), and the extra headers. The request starts
/// at once when the session starts requests immediately. Parameters that are not a JSON
/// object make a request that sends nothing and has failed with the client's encoding error.
std::shared_ptr<platform::DataRequest> request(platform::Session& session, const VelkoraURLTaskInformationData& dataTask);

}  // namespace velkora
