#include "model/VelkoraKeychain.hpp"

#include "platform/storage/Utf8.hpp"

namespace velkora {

using platform::KeychainItemClass;
using platform::KeychainQuery;

std::int32_t saveStringsToKeychain(const std::vector<std::pair<std::string, std::string>>& items,
                                   platform::Keychain& keychain, const std::function<bool()>& proceed) {
    // Saved as the same item class the load asks for, so the value is found in later runs.
    // The old item goes by account only, clearing items an earlier version kept under another
    // class. Removal and addition are one step, so no other save lands in between.
    return keychain.modify([&](std::vector<platform::Keychain::Item>& stored) {
        if (proceed && !proceed()) return platform::errSecUserCanceled;
        for (const auto& [key, data] : items) {
            std::erase_if(stored, [&](const platform::Keychain::Item& item) { return item.account == key; });
            stored.push_back({KeychainItemClass::genericPassword, key, data});
        }
        return platform::errSecSuccess;
    });
}

std::int32_t saveStringToKeychain(const std::string& key, const std::string& data, platform::Keychain& keychain) {
    return saveStringsToKeychain({{key, data}}, keychain, {});
}

std::optional<std::string> loadStringFromKeychain(const std::string& key, platform::Keychain& keychain) {
    KeychainQuery query;
    query.itemClass = KeychainItemClass::genericPassword;
    query.account = key;
    query.returnData = true;
    auto result = keychain.copyMatching(query);
    if (result.status != platform::errSecSuccess || !result.data || !platform::isValidUTF8(*result.data)) {
        return std::nullopt;
    }
    return std::move(result.data);
}

}  // namespace velkora
