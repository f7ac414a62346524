#include "platform/storage/Keychain.hpp"

#include "platform/storage/StoreFile.hpp"

#include <array>
#include <mutex>
#include <string_view>
#include <vector>

namespace velkora::platform {

namespace {

// Never destroyed: a write may still run on a library thread while the process exits.
const std::vector<std::string>& kFields = *new std::vector<std::string>{"class", "account", "data"};

struct Item {
    KeychainItemClass itemClass;
    std::string account;
    std::string data;
};
using Items = std::vector<Item>;

constexpr std::array<std::pair<KeychainItemClass, std::string_view>, 5> kClassNames{{
    {KeychainItemClass::genericPassword, "genericPassword"},
    {KeychainItemClass::internetPassword, "internetPassword"},
    {KeychainItemClass::certificate, "certificate"},
    {KeychainItemClass::key, "key"},
    {KeychainItemClass::identity, "identity"},
}};

std::string className(KeychainItemClass itemClass) {
    for (const auto& [value, name] : kClassNames) {
        if (value == itemClass) return std::string(name);
    }
    return "genericPassword";
}

std::optional<KeychainItemClass> classNamed(std::string_view name) {
    for (const auto& [value, text] : kClassNames) {
        if (text == name) return value;
    }
    return std::nullopt;
}

bool matches(const Item& item, const KeychainQuery& query) {
    return (!query.itemClass || item.itemClass == *query.itemClass) &&
           (!query.account || item.account == *query.account);
}

/// The items on disk: empty when there is no file, absent (reported, with `consequence`)
/// when the file cannot be used. Nothing of an item is ever put into a report.
std::optional<Items> readItems(const StoreFile& file, const char* consequence, bool reportMissing) {
    auto records = file.readRecords(kFields, consequence, reportMissing);
    if (!records) return std::nullopt;
    Items items;
    items.reserve(records->size());
    for (auto& record : *records) {
        const auto itemClass = classNamed(record[0]);
        if (!itemClass) {
            file.report("corrupt (an item has an unknown class); " + std::string(consequence));
            return std::nullopt;
        }
        items.push_back(Item{*itemClass, std::move(record[1]), std::move(record[2])});
    }
    return items;
}

}  // namespace

struct Keychain::State {
    explicit State(const std::filesystem::path& path) : file(path, "keychain") {}

    void load() {
        if (loaded) return;
        items = readItems(file, "reading it as empty", true).value_or(Items{});
        loaded = true;
    }

    /// Applies `change` to the current items under the file lock and writes them. The
    /// change sees what is on disk (so items written by other processes survive), or the
    /// items in memory when the file cannot be used. `change` returns its status; on
    /// success the result is written, and a failed write changes nothing.
    template <class Change>
    OSStatus update(Change&& change) {
        load();
        const auto lock = file.lock();
        Items current = readItems(file, "replacing it with the items in memory", false).value_or(items);
        if (const OSStatus status = change(current); status != errSecSuccess) {
            items = std::move(current);
            return status;
        }
        std::vector<StoreRecord> records;
        records.reserve(current.size());
        for (const auto& item : current) records.push_back({className(item.itemClass), item.account, item.data});
        if (!file.replace(encodeStoreRecords(kFields, records))) return errSecIO;
        items = std::move(current);
        return errSecSuccess;
    }

    StoreFile file;
    std::mutex mutex;
    bool loaded = false;
    Items items;
};

Keychain::Keychain(std::filesystem::path file) : file_(std::move(file)), state_(std::make_unique<State>(file_)) {}

Keychain::~Keychain() = default;

Keychain& Keychain::standard() {
    // Never destroyed: library threads may still use it while the process exits.
    static auto* instance = new Keychain(storeFilePath("keychain.json"));
    return *instance;
}

OSStatus Keychain::add(const KeychainQuery& attributes) {
    if (!attributes.itemClass) return errSecParam;
    Item item{*attributes.itemClass, attributes.account.value_or(std::string()),
              attributes.valueData.value_or(std::string())};
    std::lock_guard guard(state_->mutex);
    return state_->update([&](Items& items) {
        for (const auto& existing : items) {
            if (existing.itemClass == item.itemClass && existing.account == item.account) return errSecDuplicateItem;
        }
        items.push_back(std::move(item));
        return errSecSuccess;
    });
}

OSStatus Keychain::deleteItems(const KeychainQuery& query) {
    if (!query.itemClass && !query.account) return errSecParam;  // never "delete everything"
    std::lock_guard guard(state_->mutex);
    return state_->update([&](Items& items) {
        const auto removed = std::erase_if(items, [&](const Item& item) { return matches(item, query); });
        return removed > 0 ? errSecSuccess : errSecItemNotFound;
    });
}

KeychainResult Keychain::copyMatching(const KeychainQuery& query) {
    if (!query.itemClass) return KeychainResult{errSecParam, std::nullopt};
    std::lock_guard guard(state_->mutex);
    state_->load();
    for (const auto& item : state_->items) {
        if (!matches(item, query)) continue;
        if (!query.returnData) return KeychainResult{errSecSuccess, std::nullopt};
        return KeychainResult{errSecSuccess, item.data};
    }
    return KeychainResult{errSecItemNotFound, std::nullopt};
}

}  // namespace velkora::platform
