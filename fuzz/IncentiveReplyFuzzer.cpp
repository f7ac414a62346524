// The incentive reply decoder against the reply rules: a body decodes exactly when the rules
// accept it, to what it says; every refusal is the parse failure with a reason; the public
// decoding entries agree with the parse step; a decoded reply written back decodes the same.

#include "engagement/VelkoraIncentiveResponseDecoder.hpp"
#include "support/ExactDocument.hpp"
#include "support/FuzzCheck.hpp"
#include "support/JSONMutator.hpp"
#include "support/RecordViews.hpp"
#include "support/ReplyRules.hpp"

#include <cstddef>
#include <cstdint>
#include <string_view>

using namespace velkora;
using namespace velkora::fuzz;

VELKORA_FUZZ_JSON_MUTATOR("currentTier", "nextTier", "expirationDate", "incentiveId", "cartEligibleItems", "pageEligibleItems",
                          "isFirstTier", "isLastTier", "index", "threshold", "previousThreshold", "maxValue", "minValue", "id",
                          "metadata", "discountResult", "type", "value", "sku", "productId", "price", "listPrice", "brand",
                          "categories", "attributes", "quantity")

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> body(data, size);
    const auto outcome = VelkoraIncentiveResponseDecoder::parse(body);
    const Expectation expected = ReplyRules::incentiveReply(ExactDocument::parse(body));

    std::optional<nlohmann::json> decoded;
    if (const auto* reply = outcome.result.value()) {
        fuzzCheck(*reply != nullptr, "a decoded incentive reply is never null", body);
        decoded = viewOf(**reply);
    }
    checkAgainstRules(expected, decoded, body);

    // The public entry reads text by the same rules.
    const auto publicReply =
        VelkoraIncentiveResponse::fromJSON(std::string_view(reinterpret_cast<const char*>(data), size));
    fuzzCheck(publicReply ? decoded && viewOf(*publicReply) == *decoded : !decoded,
              "the public incentive reply decoding agrees with the parse step", body);

    if (outcome.result.isFailure()) {
        const auto error = outcome.result.error();
        fuzzCheck(error && asVelkoraErrors(*error) == VelkoraErrors::parseFailure(),
                  "a refused incentive reply fails with the parse failure", body);
        fuzzCheck(outcome.diagnostic && !outcome.diagnostic->empty(), "a refused incentive reply says why", body);
        return 0;
    }

    const std::string again = decoded->dump();
    const auto redecoded = VelkoraIncentiveResponseDecoder::parse(bytesOf(again));
    const auto* reply = redecoded.result.value();
    fuzzCheck(reply && *reply && viewOf(**reply) == *decoded, "a decoded incentive reply written back decodes the same",
              body, "written back: " + again);

    // A tier and a discount stand on their own by the same rules.
    for (const auto* tier : {&(*outcome.result.value())->currentTier(), &(*outcome.result.value())->nextTier()}) {
        if (!*tier) continue;
        const std::string tierText = viewOf(**tier).dump();
        const auto tierAgain = VelkoraTier::fromJSON(tierText);
        fuzzCheck(tierAgain && viewOf(*tierAgain) == viewOf(**tier), "a tier written back decodes the same", body,
                  "written back: " + tierText);
        const std::string resultText = viewOf((*tier)->discountResult()).dump();
        const auto resultAgain = VelkoraIncentiveResult::fromJSON(resultText);
        fuzzCheck(resultAgain && viewOf(*resultAgain) == viewOf((*tier)->discountResult()),
                  "a discount written back decodes the same", body, "written back: " + resultText);
    }
    return 0;
}
