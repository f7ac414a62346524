/*
 * Turns the connect reply body into one VelkoraConnectResponse. The parsed body must be an array,
 * and each element goes through response. response descends into engagement, variant and
 * operation, and engagement in turn into triggers and cappings. Each level uses a StrictJSONReader
 * that carries the path, so an error names the exact member, such as
 * "[0].engagement.triggers[1].value". Any decoding error refuses the whole reply, and the first
 * element is the one kept. Failures come back as a parse-failure outcome with a message; only
 * bad_alloc propagates.
 */
#include "engagement/VelkoraConnectResponseDecoder.hpp"

#include "platform/json/BoundedJSON.hpp"

#include "model/StrictJSONReader.hpp"

#include <nlohmann/json.hpp>

#include <exception>
#include <vector>

namespace velkora {

namespace {

// A list member: an array whose every element decodes, in array order.
template <class Element, class Decode>
std::vector<Element> listOf(const nlohmann::json& value, const std::string& path, Decode decode) {
    // A non-array is refused here, before anything is reserved.
    requireArray(value, path);
    std::vector<Element> list;
    list.reserve(value.size());
    // The first failing element throws and ends the loop, so no partial list is returned.
    for (std::size_t i = 0; i < value.size(); ++i) list.push_back(decode(value[i], elementPath(path, i)));
    return list;
}

}  // namespace

VelkoraCapping VelkoraConnectResponseDecoder::capping(const nlohmann::json& value, const std::string& path) {
    StrictJSONReader reader(value, path);
    // Both members are required. The threshold may be any int64.
    const bool enabled = reader.boolean("enabled");
    const std::int64_t threshold = reader.int64("threshold");
    return VelkoraCapping(enabled, threshold);
}

VelkoraTrigger VelkoraConnectResponseDecoder::trigger(const nlohmann::json& value, const std::string& path) {
    StrictJSONReader reader(value, path);
    const bool enabled = reader.boolean("enabled");
    const std::int64_t number = reader.int64("value");
    const std::int64_t rawType = reader.int64("triggerType");
    // The range 0 to 3 matches the four TriggerType enumerators. A value of 4, for instance,
    // throws and names the triggerType path.
    if (rawType < 0 || rawType > 3) {
        throw StrictJSONError("Cannot initialize TriggerType from invalid value " + std::to_string(rawType) +
                              " at \"" + reader.pathOf("triggerType") + '"');
    }
    std::optional<VelkoraCapping> cappingValue;
    // A capping that is missing or null leaves the value empty. One that is present but malformed
    // throws.
    if (const auto* member = reader.optional("capping")) cappingValue = capping(*member, reader.pathOf("capping"));
    return VelkoraTrigger(enabled, number, static_cast<VelkoraTrigger::TriggerType>(rawType), cappingValue);
}

VelkoraEngagementCapping VelkoraConnectResponseDecoder::engagementCapping(const nlohmann::json& value,
                                                                          const std::string& path) {
    StrictJSONReader reader(value, path);
    // Kept as received: kinds beyond show and close are not an error.
    const std::int64_t cappingType = reader.int64("cappingType");
    // Here the capping is required, unlike in trigger.
    const VelkoraCapping cappingValue = capping(reader.required("capping"), reader.pathOf("capping"));
    return VelkoraEngagementCapping(cappingType, cappingValue);
}

VelkoraEngagement VelkoraConnectResponseDecoder::engagement(const nlohmann::json& value, const std::string& path) {
    StrictJSONReader reader(value, path);
    std::string id = reader.text("id");
    std::string operationId = reader.text("operationId");
    std::optional<std::vector<VelkoraTrigger>> triggers;
    // A missing or null list gives nullopt, while an empty array gives an empty vector.
    if (const auto* member = reader.optional("triggers")) {
        triggers = listOf<VelkoraTrigger>(*member, reader.pathOf("triggers"), trigger);
    }
    std::optional<std::vector<VelkoraEngagementCapping>> cappings;
    if (const auto* member = reader.optional("engagementCappings")) {
        cappings = listOf<VelkoraEngagementCapping>(*member, reader.pathOf("engagementCappings"), engagementCapping);
    }
    return VelkoraEngagement(std::move(id), std::move(operationId), std::move(triggers), std::move(cappings));
}

VelkoraVariant VelkoraConnectResponseDecoder::variant(const nlohmann::json& value, const std::string& path) {
    StrictJSONReader reader(value, path);
    std::string name = reader.text("name");
    const bool isControl = reader.boolean("isControl");
    const bool isEngagementVisible = reader.boolean("isEngagementVisible");
    return VelkoraVariant(std::move(name), isControl, isEngagementVisible);
}

VelkoraOperation VelkoraConnectResponseDecoder::operation(const nlohmann::json& value, const std::string& path) {
    StrictJSONReader reader(value, path);
    std::string id = reader.text("id");
    std::string name = reader.text("name");
    return VelkoraOperation(std::move(id), std::move(name));
}

VelkoraConnectResponse VelkoraConnectResponseDecoder::response(const nlohmann::json& value, const std::string& path) {
    // All three members are optional, so an empty object decodes to a response with none of them
    // set.
    StrictJSONReader reader(value, path);
    std::optional<VelkoraEngagement> engagementValue;
    if (const auto* member = reader.optional("engagement")) {
        engagementValue = engagement(*member, reader.pathOf("engagement"));
    }
    std::optional<VelkoraVariant> variantValue;
    if (const auto* member = reader.optional("variant")) variantValue = variant(*member, reader.pathOf("variant"));
    std::optional<VelkoraOperation> operationValue;
    if (const auto* member = reader.optional("operation")) {
        operationValue = operation(*member, reader.pathOf("operation"));
    }
    return VelkoraConnectResponse(std::move(engagementValue), std::move(variantValue), std::move(operationValue));
}

VelkoraParseOutcome<VelkoraConnectResponse> VelkoraConnectResponseDecoder::parse(std::span<const std::uint8_t> body) {
    using Outcome = VelkoraParseOutcome<VelkoraConnectResponse>;
    try {
        // Dismantled, not torn down by the JSON library, whose teardown allocates.
        const platform::DismantledJSON document(parseReplyJSON(body));
        // Every element is decoded, not just the one kept: a malformed reply is refused whole.
        auto elements = listOf<VelkoraConnectResponse>(document.value, "", response);
        // An empty array fails with no message.
        if (elements.empty()) return Outcome::parseFailure(std::nullopt);
        return Outcome::success(std::move(elements.front()));
    } catch (const StrictJSONError& error) {
        // The message already carries the path of the offending value.
        return Outcome::parseFailure(error.what());
    } catch (const std::bad_alloc&) {
        throw;  // no memory now says nothing of the reply: the step fails as that
    } catch (const std::exception& error) {
        // Out of memory on a huge body and the like: still a reply that cannot be used.
        return Outcome::parseFailure(std::string("The data could not be decoded: ") + error.what());
    }
}

}  // namespace velkora
