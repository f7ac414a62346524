#pragma once

#include "network/VelkoraNetworkDataParserProcedure.hpp"

#include <velkora/VelkoraIncentiveResponse.hpp>

#include <memory>
#include <optional>

namespace velkora {

/// Decodes the incentive reply, one JSON object, into the public reply (never null on
/// success). A body that does not decode gives `parseFailure` and one log line saying why;
/// no body is `noData` and a status outside 200-299 an HTTP status error (both decided by the
/// base).
class VelkoraParseIncentiveOperation final
    : public VelkoraNetworkDataParserProcedure<std::shared_ptr<const VelkoraIncentiveResponse>> {
public:
    using Response = std::shared_ptr<const VelkoraIncentiveResponse>;

    /// Without input: the request operation injects the answer.
    VelkoraParseIncentiveOperation() = default;
    explicit VelkoraParseIncentiveOperation(std::optional<VelkoraDataPayloadResponse> data)
        : VelkoraNetworkDataParserProcedure(std::move(data)) {}

protected:
    platform::Result<Response> performParseActionForResult(const platform::Data& from) override;
};

}  // namespace velkora
