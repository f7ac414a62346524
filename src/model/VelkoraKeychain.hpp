#pragma once

#include "platform/storage/Keychain.hpp"

#include <cstdint>
#include <optional>
#include <string>

namespace velkora {

/// Keeps `data` as the generic-password item of account `key`, replacing whatever item of
/// any class that account had. Returns the status of the add (0 on success).
std::int32_t saveStringToKeychain(const std::string& key, const std::string& data,
                                  platform::Keychain& keychain = platform::Keychain::standard());

/// The text of the generic-password item of account `key`; absent when there is none, the
/// lookup fails, or its data is not UTF-8.
std::optional<std::string> loadStringFromKeychain(const std::string& key,
                                                  platform::Keychain& keychain = platform::Keychain::standard());

}  // namespace velkora
