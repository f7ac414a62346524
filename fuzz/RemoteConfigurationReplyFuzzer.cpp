// The remote configuration decoder against the reply rules: a body decodes exactly when the
// rules accept it, to what it says (hosts by their wire keys, the percentage as written or 0);
// a refusal says why; decoding the bytes and decoding their JSON value agree; a decoded reply
// written back decodes to an equal reply.

#include "model/StrictJSONReader.hpp"
#include "network/VelkoraRemoteConfigurationResponse.hpp"
#include "support/ExactDocument.hpp"
#include "support/FuzzCheck.hpp"
#include "support/JSONMutator.hpp"
#include "support/RecordViews.hpp"
#include "support/ReplyRules.hpp"

#include <cstddef>
#include <cstdint>

using namespace velkora;
using namespace velkora::fuzz;

VELKORA_FUZZ_JSON_MUTATOR("baseUrl", "baseUrlPreprod", "baseTrackUrl", "baseTrackUrlPreprod", "baseCollectUrl",
                          "baseCollectUrlPreprod", "trackSessionPercent", "basePreprodUrl")

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> body(data, size);
    std::string failure;
    const auto reply = VelkoraRemoteConfigurationResponse::decode(body, &failure);
    const Expectation expected = ReplyRules::remoteConfigurationReply(ExactDocument::parse(body));

    std::optional<nlohmann::json> decoded;
    if (reply) decoded = viewOf(*reply);
    checkAgainstRules(expected, decoded, body);
    fuzzCheck(reply || !failure.empty(), "a refused remote configuration says why", body);

    std::optional<nlohmann::json> value;
    try {
        value = parseReplyJSON(body);
    } catch (const StrictJSONError&) {
    }
    if (value) {
        const auto fromValue = VelkoraRemoteConfigurationResponse::decode(*value);
        fuzzCheck(fromValue == reply, "decoding the bytes and decoding their JSON value agree", body);
    }
    if (!reply) return 0;

    const std::string again = decoded->dump();
    const auto redecoded = VelkoraRemoteConfigurationResponse::decode(bytesOf(again));
    fuzzCheck(redecoded && *redecoded == *reply, "a decoded remote configuration written back decodes the same", body,
              "written back: " + again);
    return 0;
}
