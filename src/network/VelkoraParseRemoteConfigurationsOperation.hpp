#pragma once

#include "network/VelkoraNetworkDataParserProcedure.hpp"
#include "network/VelkoraRemoteConfigurationResponse.hpp"

#include <optional>

namespace velkora {

/// Decodes the remote-configuration reply; a body that does not decode gives `parseFailure`
/// and one log line saying why.
class VelkoraParseRemoteConfigurationsOperation final
    : public VelkoraNetworkDataParserProcedure<VelkoraRemoteConfigurationResponse> {
public:
    /// Without input: the request operation injects the answer.
    VelkoraParseRemoteConfigurationsOperation() = default;
    explicit VelkoraParseRemoteConfigurationsOperation(std::optional<VelkoraDataPayloadResponse> data)
        : VelkoraNetworkDataParserProcedure(std::move(data)) {}

protected:
    platform::Result<VelkoraRemoteConfigurationResponse> performParseActionForResult(const platform::Data& from) override;
};

}  // namespace velkora
