// The connect reply decoder against the reply rules: a body decodes exactly when the rules
// accept it, to the first element as written; every refusal is the parse failure and says why,
// an empty array apart; a decoded reply written back in the reply format decodes the same.

#include "engagement/VelkoraConnectResponseDecoder.hpp"
#include "support/ExactDocument.hpp"
#include "support/FuzzCheck.hpp"
#include "support/JSONMutator.hpp"
#include "support/RecordViews.hpp"
#include "support/ReplyRules.hpp"

#include <cstddef>
#include <cstdint>

using namespace velkora;
using namespace velkora::fuzz;

VELKORA_FUZZ_JSON_MUTATOR("engagement", "variant", "operation", "id", "operationId", "triggers", "engagementCappings", "name",
                          "isControl", "isEngagementVisible", "enabled", "value", "triggerType", "capping", "cappingType",
                          "threshold")

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> body(data, size);
    const auto outcome = VelkoraConnectResponseDecoder::parse(body);
    const Expectation expected = ReplyRules::connectReply(ExactDocument::parse(body));

    std::optional<nlohmann::json> decoded;
    if (const auto* reply = outcome.result.value()) decoded = viewOf(*reply);
    checkAgainstRules(expected, decoded, body);

    if (outcome.result.isFailure()) {
        const auto error = outcome.result.error();
        fuzzCheck(error && asVelkoraErrors(*error) == VelkoraErrors::parseFailure(),
                  "a refused connect reply fails with the parse failure", body);
        // The empty array is the one refusal with nothing to log.
        fuzzCheck(outcome.diagnostic.has_value() != expected.emptyArray,
                  "a refused connect reply says why, unless it is an empty array", body);
        fuzzCheck(!outcome.diagnostic || !outcome.diagnostic->empty(), "a diagnostic is never empty", body);
        return 0;
    }
    fuzzCheck(!outcome.diagnostic, "a decoded connect reply carries no diagnostic", body);

    const std::string again = nlohmann::json::array({*decoded}).dump();
    const auto redecoded = VelkoraConnectResponseDecoder::parse(bytesOf(again));
    const auto* reply = redecoded.result.value();
    fuzzCheck(reply && viewOf(*reply) == *decoded, "a decoded connect reply written back decodes the same", body,
              "written back: " + again);
    return 0;
}
