#pragma once

#include "platform/storage/Keychain.hpp"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace velkora {

/// Keeps `data` as the generic-password item of account `key`, replacing whatever item of
/// any class that account had. Returns the status of the save (0 on success).
std::int32_t saveStringToKeychain(const std::string& key, const std::string& data,
                                  platform::Keychain& keychain = platform::Keychain::standard());

/// Saves each (key, data) pair as saveStringToKeychain does, all in one step: one wait for the
/// file lock and one write. `proceed` is asked once the step holds the lock, just before it
/// changes anything; when it says no, nothing is saved and the status is errSecUserCanceled.
std::int32_t saveStringsToKeychain(const std::vector<std::pair<std::string, std::string>>& items,
                                   platform::Keychain& keychain, const std::function<bool()>& proceed);

/// The text of the generic-password item of account `key`; absent when there is none, the
/// lookup fails, or its data is not UTF-8.
std::optional<std::string> loadStringFromKeychain(const std::string& key,
                                                  platform::Keychain& keychain = platform::Keychain::standard());

}  // namespace velkora
