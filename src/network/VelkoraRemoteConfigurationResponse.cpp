#include "network/VelkoraRemoteConfigurationResponse.hpp"

#include <nlohmann/json.hpp>

#include <cmath>
#include <limits>

namespace velkora {

namespace {

using nlohmann::json;

bool fail(std::string* failure, std::string text) {
    if (failure) *failure = std::move(text);
    return false;
}

// A missing key or null is absent; a string is the text; anything else fails the decode.
bool readText(const json& object, const char* key, std::optional<std::string>& into, std::string* failure) {
    auto it = object.find(key);
    if (it == object.end() || it->is_null()) {
        into.reset();
        return true;
    }
    if (!it->is_string()) {
        return fail(failure, std::string("Expected a string for \"") + key + "\" but found " + it->type_name());
    }
    into = it->get<std::string>();
    return true;
}

// A whole number in the signed 64-bit range; a number written with a zero fraction (12.0)
// is that whole number.
bool readWholeNumber(const json& object, const char* key, std::int64_t& into, std::string* failure) {
    auto it = object.find(key);
    if (it == object.end() || it->is_null()) {
        into = 0;
        return true;
    }
    switch (it->type()) {
        case json::value_t::number_integer:
            into = it->get<std::int64_t>();
            return true;
        case json::value_t::number_unsigned: {
            const auto value = it->get<std::uint64_t>();
            if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
                return fail(failure, std::string("The number for \"") + key + "\" does not fit a 64-bit integer");
            }
            into = static_cast<std::int64_t>(value);
            return true;
        }
        case json::value_t::number_float: {
            const double value = it->get<double>();
            // Past 2^53 a double no longer holds every whole number, so the value read may
            // differ from the one written.
            constexpr double exactLimit = 9007199254740992.0;  // 2^53
            if (!std::isfinite(value) || std::trunc(value) != value || std::fabs(value) > exactLimit) {
                return fail(failure, std::string("The number for \"") + key + "\" is not a 64-bit integer");
            }
            into = static_cast<std::int64_t>(value);
            return true;
        }
        default:
            return fail(failure, std::string("Expected a number for \"") + key + "\" but found " + it->type_name());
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
    for (auto key : {KeychainKeys::baseUrl, KeychainKeys::basePreprodUrl, KeychainKeys::baseTrackUrl,
                     KeychainKeys::basePreprodTrackUrl, KeychainKeys::baseCollectUrl,
                     KeychainKeys::basePreprodCollectUrl}) {
        if (rawValue == VelkoraRemoteConfigurationResponse::rawValue(key)) return key;
    }
    return std::nullopt;
}

std::optional<VelkoraRemoteConfigurationResponse> VelkoraRemoteConfigurationResponse::decode(const nlohmann::json& json,
                                                                                             std::string* failure) {
    if (!json.is_object()) {
        fail(failure, std::string("Expected an object at the top level but found ") + json.type_name());
        return std::nullopt;
    }
    VelkoraRemoteConfigurationResponse reply;
    // Member order; the first failure ends the decode.
    const bool decoded = readText(json, rawValue(CodingKeys::baseUrl), reply.baseUrl_, failure) &&
                         readText(json, rawValue(CodingKeys::basePreprodUrl), reply.basePreprodUrl_, failure) &&
                         readText(json, rawValue(CodingKeys::baseTrackUrl), reply.baseTrackUrl_, failure) &&
                         readText(json, rawValue(CodingKeys::basePreprodTrackUrl), reply.basePreprodTrackUrl_,
                                  failure) &&
                         readText(json, rawValue(CodingKeys::baseCollectUrl), reply.baseCollectUrl_, failure) &&
                         readText(json, rawValue(CodingKeys::basePreprodCollectUrl), reply.basePreprodCollectUrl_,
                                  failure) &&
                         readWholeNumber(json, rawValue(CodingKeys::trackSessionPercent), reply.trackSessionPercent_,
                                         failure);
    if (!decoded) return std::nullopt;
    return reply;
}

std::optional<VelkoraRemoteConfigurationResponse> VelkoraRemoteConfigurationResponse::decode(
    std::span<const std::uint8_t> body, std::string* failure) {
    auto parsed = json::parse(body.begin(), body.end(), nullptr, false);
    if (parsed.is_discarded()) {
        fail(failure, body.empty() ? "The body is empty" : "The body is not valid JSON");
        return std::nullopt;
    }
    return decode(parsed, failure);
}

}  // namespace velkora
