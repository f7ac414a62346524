/*
 * Decodes the remote-configuration body into a success. When decoding fails, it logs the decoder's
 * message and returns parseFailure.
 */
#include "network/VelkoraParseRemoteConfigurationsOperation.hpp"

namespace velkora {

platform::Result<VelkoraRemoteConfigurationResponse> VelkoraParseRemoteConfigurationsOperation::performParseActionForResult(
    const platform::Data& from) {
    // decode fills this only when it fails.
    std::string failure;
    if (auto reply = VelkoraRemoteConfigurationResponse::decode(from, &failure)) {
        return platform::Result<VelkoraRemoteConfigurationResponse>::success(std::move(*reply));
    }
    log().error(failure);
    return platform::Result<VelkoraRemoteConfigurationResponse>::failure(toError(VelkoraErrors::parseFailure()));
}

}  // namespace velkora
