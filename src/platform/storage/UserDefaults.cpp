#include "platform/storage/UserDefaults.hpp"

#include "platform/storage/StoreFile.hpp"

#include <algorithm>

namespace velkora::platform {

namespace {

// Never destroyed: a write may still run on a library thread while the process exits.
const std::vector<std::string>& kFields = *new std::vector<std::string>{"key", "value"};

/// The value of `key`: the last record that names it.
const std::string* find(const RecordStore::Records& records, const std::string& key) {
    for (auto it = records.rbegin(); it != records.rend(); ++it) {
        if ((*it)[0] == key) return &(*it)[1];
    }
    return nullptr;
}

}  // namespace

struct UserDefaults::State {
    explicit State(const std::filesystem::path& path) : store(path, "user defaults", kFields) {}
    RecordStore store;
};

UserDefaults::UserDefaults(std::filesystem::path file)
    : file_(std::move(file)), state_(std::make_unique<State>(file_)) {}

UserDefaults::~UserDefaults() = default;

UserDefaults& UserDefaults::standard() {
    // Never destroyed: library threads may still use it while the process exits.
    static auto* instance = new UserDefaults(storeFilePath("user-defaults.json"));
    return *instance;
}

std::optional<std::string> UserDefaults::string(const std::string& key) {
    std::optional<std::string> value;
    state_->store.read([&](const RecordStore::Records& records) {
        if (const auto* found = find(records, key)) value = *found;
    });
    return value;
}

bool UserDefaults::set(const std::string& key, const std::optional<std::string>& value) {
    const auto outcome = state_->store.update(
        [&](RecordStore::Records& records) {
            std::erase_if(records, [&](const StoreRecord& record) { return record[0] == key; });
            if (value) records.push_back({key, *value});
            return true;
        },
        true);
    return outcome == RecordStore::Outcome::written;
}

std::string UserDefaults::findOrStore(const std::string& key, const std::function<std::string()>& make) {
    // Once known, the value comes from memory: no disk access per call.
    if (auto known = string(key)) return *known;
    std::string value;
    (void)state_->store.update(
        [&](RecordStore::Records& records) {
            if (const auto* found = find(records, key)) {
                value = *found;  // another process stored it first
                return false;
            }
            value = make();
            records.push_back({key, value});
            return true;
        },
        true);
    return value;
}

}  // namespace velkora::platform
