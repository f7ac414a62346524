#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace velkora::platform {

/// Texts by key, kept in one file (mode 0600, replaced atomically, locked against other
/// writers; see RecordStore for what happens to a damaged, foreign or locked file). Values
/// live in memory after the first read; a write starts from what is on disk, so values
/// written meanwhile by another process are kept. All calls are safe from any thread; none
/// waits for the file lock longer than StoreFile::lockWait.
class UserDefaults {
public:
    explicit UserDefaults(std::filesystem::path file);
    ~UserDefaults();
    UserDefaults(const UserDefaults&) = delete;
    UserDefaults& operator=(const UserDefaults&) = delete;

    /// The store under the settings' storage directory; created on first use, never destroyed.
    static UserDefaults& standard();

    std::optional<std::string> string(const std::string& key);
    /// Stores `value` under `key`; an absent value removes the key. False when the file
    /// was not written (the value is kept in memory all the same).
    bool set(const std::string& key, const std::optional<std::string>& value);
    /// The value of `key`; when there is none, in memory or on disk, stores the one `make`
    /// gives. Decided under the file lock, so processes that ask at the same moment all get
    /// the one value stored first.
    std::string findOrStore(const std::string& key, const std::function<std::string()>& make);

    const std::filesystem::path& file() const noexcept { return file_; }

private:
    struct State;
    std::filesystem::path file_;
    std::unique_ptr<State> state_;
};

}  // namespace velkora::platform
