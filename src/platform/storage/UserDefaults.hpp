#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace velkora::platform {

/// Texts by key, kept in one file (mode 0600, replaced atomically, locked against other
/// writers). A missing, unreadable or corrupt file reads as empty, is reported on stderr, and
/// the next write rewrites it. Values live in memory after the first read; a write starts
/// from what is on disk, so values written meanwhile by another process are kept. All calls
/// are safe from any thread.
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
    /// could not be written (the value is kept in memory all the same).
    bool set(const std::string& key, const std::optional<std::string>& value);

    const std::filesystem::path& file() const noexcept { return file_; }

private:
    struct State;
    std::filesystem::path file_;
    std::unique_ptr<State> state_;
};

}  // namespace velkora::platform
