/*
 * Decodes incentive reply bodies into records through strict reads. Each helper walks one JSON
 * object with StrictJSONReader, which raises StrictJSONError at the first bad member, and the
 * helpers nest: response() calls tier() for each tier present, tier() calls result() for its
 * discount, and productList() checks every eligible product. parse() turns these errors into
 * parseFailure outcomes. The fromJSON entries run the same helpers through decodeText and give
 * none on any failure. Parsed trees are held in DismantledJSON so their teardown allocates
 * nothing.
 */
#include "engagement/VelkoraIncentiveResponseDecoder.hpp"

#include "platform/json/BoundedJSON.hpp"

#include "model/StrictJSONReader.hpp"
#include "model/VelkoraJSON.hpp"

#include <nlohmann/json.hpp>

#include <exception>
#include <type_traits>
#include <vector>

namespace velkora {

namespace {

std::vector<VelkoraProduct> productList(const nlohmann::json& value, const std::string& path) {
    // A non-array raises before any product is read. An empty array gives an empty list, which
    // differs from an absent member (none).
    requireArray(value, path);
    std::vector<VelkoraProduct> products;
    products.reserve(value.size());
    // Each element is checked under its own element path, and the first bad product fails the
    // whole list.
    for (std::size_t i = 0; i < value.size(); ++i) products.push_back(strictProduct(value[i], elementPath(path, i)));
    return products;
}

// Runs a decoding step on JSON text for the public fromJSON functions: none on any failure.
template <class Decode>
auto decodeText(std::string_view jsonText, Decode decode) noexcept
    -> std::optional<std::invoke_result_t<Decode, const nlohmann::json&>> {
    // Unlike parse(), this catches everything, bad_alloc included, so these entries stay noexcept
    // and give none even when memory runs out.
    try {
        // On the caller's thread: the tree must go without the JSON library's allocating teardown.
        const platform::DismantledJSON tree(parseReplyJSON(jsonText));
        return decode(tree.value);
    } catch (...) {
        return std::nullopt;
    }
}

}  // namespace

VelkoraIncentiveResult VelkoraIncentiveResponseDecoder::result(const nlohmann::json& value, const std::string& path) {
    StrictJSONReader reader(value, path);
    // "type" before "value", as the service's own decoder reads them.
    const std::int64_t rawType = reader.int64("type");
    // Any other type, for example 7 or -1, maps to unknownDiscountKind rather than failing the
    // decode.
    const auto type = rawType == 0   ? VelkoraIncentiveResult::DiscountValueType::discountKind0
                      : rawType == 1 ? VelkoraIncentiveResult::DiscountValueType::discountKind1
                                     : VelkoraIncentiveResult::DiscountValueType::unknownDiscountKind;
    // Must be a whole number within 32 bits; a wider value raises.
    const std::int32_t amount = reader.int32("value");
    return VelkoraIncentiveResult(amount, type);
}

VelkoraTier VelkoraIncentiveResponseDecoder::tier(const nlohmann::json& value, const std::string& path) {
    StrictJSONReader reader(value, path);
    const bool isFirstTier = reader.boolean("isFirstTier");
    const bool isLastTier = reader.boolean("isLastTier");
    // index is read as 64-bit, while the thresholds and bounds below are 32-bit, so a threshold
    // beyond the int32 range fails the whole tier.
    const std::int64_t index = reader.int64("index");
    const std::int32_t threshold = reader.int32("threshold");
    const std::int32_t previousThreshold = reader.int32("previousThreshold");
    const std::int32_t maxValue = reader.int32("maxValue");
    const std::int32_t minValue = reader.int32("minValue");
    std::string id = reader.text("id");
    std::optional<std::map<std::string, std::string>> metadata;
    // Absent metadata leaves none. When present, it must decode as a text dictionary under its own
    // path.
    if (const auto* member = reader.optional("metadata")) {
        metadata = strictTextDictionary(*member, reader.pathOf("metadata"));
    }
    // Required and read last, so its errors surface only after every earlier tier member has
    // passed.
    const VelkoraIncentiveResult discountResult = result(reader.required("discountResult"),
                                                         reader.pathOf("discountResult"));
    // The state is built once and held as const behind a shared pointer.
    return VelkoraTier(std::make_shared<const VelkoraTier::State>(VelkoraTier::State{
        isFirstTier, isLastTier, index, threshold, previousThreshold, maxValue, minValue, std::move(id),
        std::move(metadata), discountResult}));
}

VelkoraIncentiveResponseDecoder::Response VelkoraIncentiveResponseDecoder::response(const nlohmann::json& value,
                                                                                    const std::string& path) {
    StrictJSONReader reader(value, path);
    std::optional<VelkoraTier> currentTier;
    // Both tiers are optional and independent; a missing current tier with a present next tier is
    // accepted.
    if (const auto* member = reader.optional("currentTier")) currentTier = tier(*member, reader.pathOf("currentTier"));
    std::optional<VelkoraTier> nextTier;
    if (const auto* member = reader.optional("nextTier")) nextTier = tier(*member, reader.pathOf("nextTier"));
    // Required even when both tiers decoded, so a reply lacking it fails.
    const std::int64_t expirationDate = reader.int64("expirationDate");
    const std::int32_t incentiveId = reader.int32("incentiveId");
    std::optional<std::vector<VelkoraProduct>> cartEligibleItems;
    if (const auto* member = reader.optional("cartEligibleItems")) {
        cartEligibleItems = productList(*member, reader.pathOf("cartEligibleItems"));
    }
    std::optional<std::vector<VelkoraProduct>> pageEligibleItems;
    if (const auto* member = reader.optional("pageEligibleItems")) {
        pageEligibleItems = productList(*member, reader.pathOf("pageEligibleItems"));
    }
    return Response(new VelkoraIncentiveResponse(std::move(currentTier), std::move(nextTier), expirationDate,
                                                 incentiveId, std::move(cartEligibleItems),
                                                 std::move(pageEligibleItems)));
}

VelkoraParseOutcome<VelkoraIncentiveResponseDecoder::Response> VelkoraIncentiveResponseDecoder::parse(
    std::span<const std::uint8_t> body) {
    using Outcome = VelkoraParseOutcome<Response>;
    try {
        const platform::DismantledJSON tree(parseReplyJSON(body));  // its teardown allocates nothing
        // The empty path makes the root object the base of every error path.
        return Outcome::success(response(tree.value, ""));
    } catch (const StrictJSONError& error) {
        // Listed before the std::exception handler, so a strict error keeps its own message as the
        // diagnostic.
        return Outcome::parseFailure(error.what());
    } catch (const std::bad_alloc&) {
        // Rethrown so a memory failure is not reported as a bad reply.
        throw;  // no memory now says nothing of the reply: the step fails as that
    } catch (const std::exception& error) {
        // Any other library error gets the prefix in front of its own message.
        return Outcome::parseFailure(std::string("The data could not be decoded: ") + error.what());
    }
}

VelkoraIncentiveResponseDecoder::Response VelkoraIncentiveResponseDecoder::responseFromJSON(
    std::string_view jsonText) noexcept {
    // On failure the optional is empty and value_or turns it into a null pointer, so this entry
    // returns null rather than an empty optional.
    return decodeText(jsonText, [](const nlohmann::json& value) { return response(value, ""); }).value_or(nullptr);
}

std::optional<VelkoraTier> VelkoraIncentiveResponseDecoder::tierFromJSON(std::string_view jsonText) noexcept {
    // Same rules as parse() applied to a lone tier object; any failure gives none.
    return decodeText(jsonText, [](const nlohmann::json& value) { return tier(value, ""); });
}

std::optional<VelkoraIncentiveResult> VelkoraIncentiveResponseDecoder::resultFromJSON(
    std::string_view jsonText) noexcept {
    return decodeText(jsonText, [](const nlohmann::json& value) { return result(value, ""); });
}

// The public decoding entries of the reply's records.

std::shared_ptr<const VelkoraIncentiveResponse> VelkoraIncentiveResponse::fromJSON(std::string_view jsonText) noexcept {
    return VelkoraIncentiveResponseDecoder::responseFromJSON(jsonText);
}

std::optional<VelkoraTier> VelkoraTier::fromJSON(std::string_view jsonText) noexcept {
    return VelkoraIncentiveResponseDecoder::tierFromJSON(jsonText);
}

std::optional<VelkoraIncentiveResult> VelkoraIncentiveResult::fromJSON(std::string_view jsonText) noexcept {
    return VelkoraIncentiveResponseDecoder::resultFromJSON(jsonText);
}

}  // namespace velkora
