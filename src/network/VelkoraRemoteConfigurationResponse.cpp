/*
 * Decodes the remote-configuration reply into a response record, and maps its coding keys and
 * keychain keys to their texts. The byte overload parses the body with parseReplyJSON and passes
 * the tree to the JSON overload. The JSON overload reads the six host members through readText and
 * the session percent through strictWholeNumber. Any error thrown along the way, except running
 * out of memory, becomes a none result with its message in `failure`. keychainKey reverses the
 * keychain mapping by a linear search.
 */
#include "network/VelkoraRemoteConfigurationResponse.hpp"

#include "platform/json/BoundedJSON.hpp"

#include "model/StrictJSONReader.hpp"

#include <nlohmann/json.hpp>

#include <cmath>
#include <limits>

namespace velkora {

namespace {

// Stores `text` only when the caller gave a place for a reason. The decoders ignore the false it
// returns and give none themselves.
bool fail(std::string* failure, std::string text) {
    if (failure) *failure = std::move(text);
    return false;
}

// A missing key or null is absent; a string is the text; anything else fails the decode.
void readText(const StrictJSONReader& reader, const char* key, std::optional<std::string>& into) {
    // A present value that is not a string makes strictText throw, with the key's path in its
    // message. The decode catches that and reports it as its failure.
    if (const auto* value = reader.optional(key)) {
        into = strictText(*value, reader.pathOf(key));
    } else {
        into.reset();
    }
}

}  // namespace

const char* VelkoraRemoteConfigurationResponse::rawValue(CodingKeys key) noexcept {
    switch (key) {
        case CodingKeys::baseUrl:
            return "baseUrl";
        case CodingKeys::basePreprodUrl:
            return "baseUrlPreprod";
        case CodingKeys::baseTrackUrl:
            return "baseTrackUrl";
        case CodingKeys::basePreprodTrackUrl:
            return "baseTrackUrlPreprod";
        case CodingKeys::trackSessionPercent:
            return "trackSessionPercent";
        case CodingKeys::baseCollectUrl:
            return "baseCollectUrl";
        case CodingKeys::basePreprodCollectUrl:
            return "baseCollectUrlPreprod";
    }
    // Reached only for a value outside the enum.
    return "";
}

const char* VelkoraRemoteConfigurationResponse::rawValue(KeychainKeys key) noexcept {
    switch (key) {
        case KeychainKeys::baseUrl:
            return "com.quendix.baseUrl";
        case KeychainKeys::basePreprodUrl:
            return "com.quendix.baseUrlPreprod";
        case KeychainKeys::baseTrackUrl:
            return "com.quendix.baseTrackUrl";
        case KeychainKeys::basePreprodTrackUrl:
            return "com.quendix.baseTrackUrlPreprod";
        case KeychainKeys::baseCollectUrl:
            return "com.quendix.baseCollectUrl";
        case KeychainKeys::basePreprodCollectUrl:
            return "com.quendix.baseCollectUrlPreprod";
    }
    return "";
}

std::optional<VelkoraRemoteConfigurationResponse::KeychainKeys> VelkoraRemoteConfigurationResponse::keychainKey(
    std::string_view rawValue) noexcept {
    // Tries the six keychain texts in enum order. For example, "com.quendix.baseTrackUrl" returns
    // baseTrackUrl on the third pass. A text with different letter case or extra spaces matches
    // nothing and gives none.
    for (auto key : {KeychainKeys::baseUrl, KeychainKeys::basePreprodUrl, KeychainKeys::baseTrackUrl,
                     KeychainKeys::basePreprodTrackUrl, KeychainKeys::baseCollectUrl,
                     KeychainKeys::basePreprodCollectUrl}) {
        if (rawValue == VelkoraRemoteConfigurationResponse::rawValue(key)) return key;
    }
    return std::nullopt;
}

std::optional<VelkoraRemoteConfigurationResponse> VelkoraRemoteConfigurationResponse::decode(const nlohmann::json& json,
                                                                                             std::string* failure) {
    try {
        const StrictJSONReader reader(json, "");
        VelkoraRemoteConfigurationResponse reply;
        // Member order; the first failure ends the decode.
        readText(reader, rawValue(CodingKeys::baseUrl), reply.baseUrl_);
        readText(reader, rawValue(CodingKeys::basePreprodUrl), reply.basePreprodUrl_);
        readText(reader, rawValue(CodingKeys::baseTrackUrl), reply.baseTrackUrl_);
        readText(reader, rawValue(CodingKeys::basePreprodTrackUrl), reply.basePreprodTrackUrl_);
        readText(reader, rawValue(CodingKeys::baseCollectUrl), reply.baseCollectUrl_);
        readText(reader, rawValue(CodingKeys::basePreprodCollectUrl), reply.basePreprodCollectUrl_);
        const char* percent = rawValue(CodingKeys::trackSessionPercent);
        // A missing or null percent gives 0. A present one must be a whole number in the full
        // int64 range, so 150 is kept as 150, while 12.5 or a string fails the whole decode.
        const auto* value = reader.optional(percent);
        reply.trackSessionPercent_ = value ? strictWholeNumber(*value, std::numeric_limits<std::int64_t>::min(),
                                                               std::numeric_limits<std::int64_t>::max(),
                                                               reader.pathOf(percent))
                                           : 0;
        return reply;
    } catch (const std::bad_alloc&) {
        throw;  // no memory now says nothing of the reply: the step fails as that
    } catch (const std::exception& error) {
        // Any other thrown error, from the reader or its strict helpers, ends the decode with none
        // and its message as the reason.
        fail(failure, error.what());
        return std::nullopt;
    }
}

std::optional<VelkoraRemoteConfigurationResponse> VelkoraRemoteConfigurationResponse::decode(
    std::span<const std::uint8_t> body, std::string* failure) {
    try {
        // parseReplyJSON throws on a body that is not one JSON value. That error is caught below
        // like any decode failure.
        const platform::DismantledJSON tree(parseReplyJSON(body));  // its teardown allocates nothing
        return decode(tree.value, failure);
    } catch (const std::bad_alloc&) {
        throw;  // no memory now says nothing of the reply: the step fails as that
    } catch (const std::exception& error) {
        fail(failure, error.what());
        return std::nullopt;
    }
}

}  // namespace velkora
