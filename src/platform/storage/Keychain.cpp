/*
 * Keeps keychain items as records of a RecordStore with three text fields (class name, account and
 * data) and maps the calls onto it. Lookups read the records held in memory. add and deleteItems
 * go through modify, which turns the records into Items, lets the call change them and turns them
 * back, all inside one RecordStore::update. Records whose class name is unknown are sent to the
 * store's kept texts by the accept rule, so they are written back untouched and never reach the
 * items.
 */
#include "platform/storage/Keychain.hpp"

#include "platform/storage/StoreFile.hpp"

#include <array>
#include <string_view>
#include <vector>

namespace velkora::platform {

namespace {

// Never destroyed: a write may still run on a library thread while the process exits.
const std::vector<std::string>& kFields = *new std::vector<std::string>{"class", "account", "data"};

using Item = Keychain::Item;
using Items = std::vector<Item>;

// These names are what the file holds for each class; renaming one turns existing records of that
// class into kept texts instead of items.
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
    // Each of the five enumerators is in the table, so only a value outside them gets here.
    return "genericPassword";
}

// An exact, case-sensitive match; any other text gives null, which the accept rule in State treats
// as a foreign record.
std::optional<KeychainItemClass> classNamed(std::string_view name) {
    for (const auto& [value, text] : kClassNames) {
        if (text == name) return value;
    }
    return std::nullopt;
}

// An absent class or account matches any item, so a query with both absent matches all;
// deleteItems refuses that before calling this.
bool matches(const Item& item, const KeychainQuery& query) {
    return (!query.itemClass || item.itemClass == *query.itemClass) &&
           (!query.account || item.account == *query.account);
}

// Records of unknown classes are kept by the store as found, so every record here has a class.
Items toItems(const RecordStore::Records& records) {
    Items items;
    items.reserve(records.size());
    for (const auto& record : records) {
        if (auto itemClass = classNamed(record[0])) items.push_back(Item{*itemClass, record[1], record[2]});
    }
    return items;
}

RecordStore::Records toRecords(const Items& items) {
    RecordStore::Records records;
    records.reserve(items.size());
    for (const auto& item : items) records.push_back({className(item.itemClass), item.account, item.data});
    return records;
}

}  // namespace

struct Keychain::State {
    // The accept rule sends each record with an unknown class name into the document's kept texts.
    explicit State(const std::filesystem::path& path)
        : store(path, "keychain", kFields, [](const StoreRecord& record) { return classNamed(record[0]).has_value(); }) {}
    RecordStore store;
};

// file_ is declared before state_, so it is already moved in when State reads it.
Keychain::Keychain(std::filesystem::path file) : file_(std::move(file)), state_(std::make_unique<State>(file_)) {}

Keychain::~Keychain() = default;

// An empty path from storeFilePath, when no storage folder is known, leaves this store in memory
// only.
Keychain& Keychain::standard() {
    // Never destroyed: library threads may still use it while the process exits.
    static auto* instance = new Keychain(storeFilePath("keychain.json"));
    return *instance;
}

OSStatus Keychain::modify(const std::function<OSStatus(std::vector<Item>&)>& change) {
    OSStatus status = errSecSuccess;
    const auto outcome = state_->store.update(
        [&](RecordStore::Records& records) {
            Items items = toItems(records);
            status = change(items);
            // A failing status makes update write nothing; the items built from the records are
            // dropped.
            if (status != errSecSuccess) return false;
            records = toRecords(items);
            return true;
        },
        false);
    // Only a failed write maps to errSecIO; written, memory-only and unchanged outcomes all return
    // the change's own status.
    return outcome == RecordStore::Outcome::failed ? errSecIO : status;
}

OSStatus Keychain::add(const KeychainQuery& attributes) {
    if (!attributes.itemClass) return errSecParam;
    Item item{*attributes.itemClass, attributes.account.value_or(std::string()),
              attributes.valueData.value_or(std::string())};
    return modify([&](Items& items) {
        // Duplicates are judged on class and account only; the data plays no part.
        for (const auto& existing : items) {
            if (existing.itemClass == item.itemClass && existing.account == item.account) return errSecDuplicateItem;
        }
        items.push_back(item);
        return errSecSuccess;
    });
}

OSStatus Keychain::deleteItems(const KeychainQuery& query) {
    if (!query.itemClass && !query.account) return errSecParam;  // never "delete everything"
    return modify([&](Items& items) {
        const auto removed = std::erase_if(items, [&](const Item& item) { return matches(item, query); });
        return removed > 0 ? errSecSuccess : errSecItemNotFound;
    });
}

KeychainResult Keychain::copyMatching(const KeychainQuery& query) {
    if (!query.itemClass) return KeychainResult{errSecParam, std::nullopt};
    KeychainResult result{errSecItemNotFound, std::nullopt};
    state_->store.read([&](const RecordStore::Records& records) {
        for (const auto& record : records) {
            const auto itemClass = classNamed(record[0]);
            // Records are scanned in stored order, so the first match wins; a given account must
            // match exactly.
            if (itemClass != query.itemClass || (query.account && record[1] != *query.account)) continue;
            result.status = errSecSuccess;
            if (query.returnData) result.data = record[2];
            return;
        }
    });
    return result;
}

}  // namespace velkora::platform
