#pragma once

#include "engagement/VelkoraConnectResponse.hpp"
#include "network/VelkoraNetworkDataParserProcedure.hpp"

#include <optional>

namespace velkora {

/// Decodes the connect reply, a JSON array of reply elements, into its first element.
/// Fails with `parseFailure` when the body is not such an array (one bad element fails it
/// all; the reason goes to the log channel) or when the array is empty; no body is `noData`
/// and a status outside 200-299 an HTTP status error (both decided by the base).
class VelkoraParseConnectOperation final : public VelkoraNetworkDataParserProcedure<VelkoraConnectResponse> {
public:
    /// Without input: the request operation injects the answer.
    VelkoraParseConnectOperation() = default;
    explicit VelkoraParseConnectOperation(std::optional<VelkoraDataPayloadResponse> data)
        : VelkoraNetworkDataParserProcedure(std::move(data)) {}

protected:
    platform::Result<VelkoraConnectResponse> performParseActionForResult(const platform::Data& from) override;
};

}  // namespace velkora
