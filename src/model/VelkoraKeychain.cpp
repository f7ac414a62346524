#include "model/VelkoraKeychain.hpp"

#include "platform/storage/Utf8.hpp"

#include <mutex>

namespace velkora {

using platform::KeychainItemClass;
using platform::KeychainQuery;

std::int32_t saveStringToKeychain(const std::string& key, const std::string& data, platform::Keychain& keychain) {
    // Saved as the same item class the load asks for, so the value is found in later runs.
    // The delete names the account only, clearing items an earlier version kept under
    // another class.
    KeychainQuery removal;
    removal.account = key;
    KeychainQuery item;
    item.itemClass = KeychainItemClass::genericPassword;
    item.account = key;
    item.valueData = data;
    platform::OSStatus status = platform::errSecDuplicateItem;
    // Saves of this process take turns, so one's add never lands between another's delete
    // and add. Another process may still do so; try again then, so the last save wins.
    static auto* savers = new std::mutex();  // never destroyed: saves may run during exit
    std::lock_guard turn(*savers);
    for (int attempt = 0; attempt < 3 && status == platform::errSecDuplicateItem; ++attempt) {
        (void)keychain.deleteItems(removal);
        status = keychain.add(item);
    }
    return status;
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
