#pragma once

#include "engagement/VelkoraConnectResponse.hpp"
#include "network/VelkoraRemoteConfigurationResponse.hpp"

#include <velkora/VelkoraIncentiveResponse.hpp>
#include <velkora/VelkoraProduct.hpp>
#include <velkora/VelkoraTier.hpp>

#include <nlohmann/json.hpp>

#include <span>
#include <string>
#include <string_view>

namespace velkora::fuzz {

/// What a decoded record holds, written back in its reply format: only the members the record
/// has, an empty optional member left out, integers as held and enumerations as raw values.
/// Views compare with the expectations of ReplyRules, and decoding a view again must give the
/// same record.
nlohmann::json viewOf(const VelkoraConnectResponse& reply);
nlohmann::json viewOf(const VelkoraIncentiveResponse& reply);
nlohmann::json viewOf(const VelkoraTier& tier);
nlohmann::json viewOf(const VelkoraIncentiveResult& result);
nlohmann::json viewOf(const VelkoraProduct& product);
nlohmann::json viewOf(const VelkoraRemoteConfigurationResponse& reply);

/// Bytes of a text, for the decoders that read bodies.
std::span<const std::uint8_t> bytesOf(std::string_view text) noexcept;

}  // namespace velkora::fuzz
