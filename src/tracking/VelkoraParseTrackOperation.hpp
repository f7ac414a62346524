#pragma once

#include "network/VelkoraNetworkDataParserProcedure.hpp"

#include <velkora/VelkoraTrackResponse.hpp>

#include <optional>

namespace velkora {

/// The parse step of the track and statistics exchanges. The services' answers carry nothing
/// the library reads: any body of a successful status is acknowledged with a new reply of
/// status trackStatus0. The base refuses an answer without body (`noData`) and one with a
/// status outside 200-299 (HTTPStatusError), so a failed delivery is never reported as a reply.
class VelkoraParseTrackOperation final : public VelkoraNetworkDataParserProcedure<VelkoraTrackResponse> {
public:
    /// Without input: the request operation injects the answer.
    VelkoraParseTrackOperation() = default;
    explicit VelkoraParseTrackOperation(std::optional<VelkoraDataPayloadResponse> data)
        : VelkoraNetworkDataParserProcedure(std::move(data)) {}

protected:
    platform::Result<VelkoraTrackResponse> performParseActionForResult(const platform::Data& from) override;
};

}  // namespace velkora
