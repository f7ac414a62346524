/*
 * Decodes a connect reply body through the connect response decoder and returns the decoder's
 * result.
 */
#include "engagement/VelkoraParseConnectOperation.hpp"

#include "engagement/VelkoraConnectResponseDecoder.hpp"

namespace velkora {

platform::Result<VelkoraConnectResponse> VelkoraParseConnectOperation::performParseActionForResult(
    const platform::Data& from) {
    auto outcome = VelkoraConnectResponseDecoder::parse(from);
    // The decoder's reason for a failure goes only to the log, not into the result.
    if (outcome.diagnostic) log().error(*outcome.diagnostic);
    return std::move(outcome.result);
}

}  // namespace velkora
