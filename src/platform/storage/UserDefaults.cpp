#include "platform/storage/UserDefaults.hpp"

#include "platform/storage/StoreFile.hpp"

#include <map>

namespace velkora::platform {

namespace {

// Never destroyed: a write may still run on a library thread while the process exits.
const std::vector<std::string>& kFields = *new std::vector<std::string>{"key", "value"};
using Values = std::map<std::string, std::string>;

/// The values on disk: empty when there is no file, absent (reported, with `consequence`)
/// when the file cannot be used.
std::optional<Values> readValues(const StoreFile& file, const char* consequence, bool reportMissing) {
    auto records = file.readRecords(kFields, consequence, reportMissing);
    if (!records) return std::nullopt;
    Values values;
    for (auto& record : *records) values[std::move(record[0])] = std::move(record[1]);
    return values;
}

}  // namespace

struct UserDefaults::State {
    explicit State(const std::filesystem::path& path) : file(path, "user defaults") {}

    void load() {
        if (loaded) return;
        values = readValues(file, "reading it as empty", true).value_or(Values{});
        loaded = true;
    }

    StoreFile file;
    std::mutex mutex;
    bool loaded = false;
    Values values;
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
    std::lock_guard guard(state_->mutex);
    state_->load();
    if (auto it = state_->values.find(key); it != state_->values.end()) return it->second;
    return std::nullopt;
}

bool UserDefaults::set(const std::string& key, const std::optional<std::string>& value) {
    auto& state = *state_;
    std::lock_guard guard(state.mutex);
    state.load();
    // Under the file lock, start from what is on disk so that values written by another
    // process (or another store object on the same file) since our first read survive.
    // An unusable file is rebuilt from the values in memory.
    const auto lock = state.file.lock();
    Values values = readValues(state.file, "replacing it with the values in memory", false).value_or(state.values);
    if (value) {
        values[key] = *value;
    } else {
        values.erase(key);
    }
    std::vector<StoreRecord> records;
    records.reserve(values.size());
    for (const auto& [k, v] : values) records.push_back({k, v});
    const bool written = state.file.replace(encodeStoreRecords(kFields, records));
    state.values = std::move(values);
    return written;
}

}  // namespace velkora::platform
