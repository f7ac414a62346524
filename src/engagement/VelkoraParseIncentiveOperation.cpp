/*
 * Decodes an incentive reply body through the incentive response decoder, logging why a decode
 * failed.
 */
#include "engagement/VelkoraParseIncentiveOperation.hpp"

#include "engagement/VelkoraIncentiveResponseDecoder.hpp"

namespace velkora {

platform::Result<VelkoraParseIncentiveOperation::Response> VelkoraParseIncentiveOperation::performParseActionForResult(
    const platform::Data& from) {
    auto outcome = VelkoraIncentiveResponseDecoder::parse(from);
    if (outcome.diagnostic) log().error(*outcome.diagnostic);
    // Moved out because the outcome is not used after this line.
    return std::move(outcome.result);
}

}  // namespace velkora
