#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace velkora::platform {

/// Status codes of the keychain calls.
using OSStatus = std::int32_t;
inline constexpr OSStatus errSecSuccess = 0;
inline constexpr OSStatus errSecIO = -36;     ///< the keychain file could not be written
inline constexpr OSStatus errSecParam = -50;  ///< the attributes do not describe a valid call
inline constexpr OSStatus errSecUserCanceled = -128;  ///< the caller withdrew the change
inline constexpr OSStatus errSecDuplicateItem = -25299;
inline constexpr OSStatus errSecItemNotFound = -25300;

enum class KeychainItemClass { genericPassword, internetPassword, certificate, key, identity };

/// An attribute dictionary of a keychain call: an absent entry is one not given.
struct KeychainQuery {
    std::optional<KeychainItemClass> itemClass;  ///< the item class
    std::optional<std::string> account;          ///< the account attribute
    std::optional<std::string> valueData;        ///< the item's data (bytes); used by add only
    bool returnData = false;                     ///< copy-matching: hand back the item's data
};

struct KeychainResult {
    OSStatus status = errSecItemNotFound;
    /// The matching item's data, when the status is success and the query asked for it.
    std::optional<std::string> data;
};

/// Items by item class and account, kept in one file (mode 0600, replaced atomically,
/// locked against other writers; see RecordStore for what happens to a damaged, foreign or
/// locked file: a change that cannot reach the file is made in memory for this process).
/// Items live in memory after the first read, and lookups never wait for another process.
/// Item data is never written to the log. All calls are safe from any thread.
class Keychain {
public:
    explicit Keychain(std::filesystem::path file);
    ~Keychain();
    Keychain(const Keychain&) = delete;
    Keychain& operator=(const Keychain&) = delete;

    /// The store under the settings' storage directory; created on first use, never destroyed.
    static Keychain& standard();

    /// Adds one item. Needs the item class (else errSecParam); an absent account is the
    /// empty text and absent data is empty. errSecDuplicateItem when an item of that class
    /// and account exists; errSecIO, with nothing changed, when the file cannot be written.
    OSStatus add(const KeychainQuery& attributes);
    /// Deletes every item that matches the given class and account (an absent one matches
    /// any). Needs at least one of the two (else errSecParam); errSecItemNotFound when none
    /// matches; errSecIO, with nothing changed, when the file cannot be written.
    OSStatus deleteItems(const KeychainQuery& query);
    /// The first item, in the order added, of the given class (required, else errSecParam)
    /// and account (absent matches any); errSecItemNotFound when none matches.
    KeychainResult copyMatching(const KeychainQuery& query);

    /// One item as kept.
    struct Item {
        KeychainItemClass itemClass;
        std::string account;
        std::string data;
    };
    /// Runs `change` on the items as one step (one lock wait, one write); it returns the
    /// status, and only on success is the result written. errSecIO, with nothing changed,
    /// when the file cannot be written.
    OSStatus modify(const std::function<OSStatus(std::vector<Item>&)>& change);

    const std::filesystem::path& file() const noexcept { return file_; }

private:
    struct State;
    std::filesystem::path file_;
    std::unique_ptr<State> state_;
};

}  // namespace velkora::platform
