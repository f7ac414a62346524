#pragma once

#include <velkora/VelkoraSettings.hpp>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velkora::platform {

/// The folder of the library's files: the settings' storage directory, else
/// $XDG_DATA_HOME/velkora (when absolute), else $HOME/.local/share/velkora, else the
/// password database's home. Empty when none of them is known.
std::filesystem::path storageDirectory(const VelkoraSettings& settings);
/// The same for the settings in force.
std::filesystem::path storageDirectory();
/// `name` in the storage directory of the settings in force; empty (so nothing is written
/// anywhere) when no storage directory is known.
std::filesystem::path storeFilePath(const std::string& name);

/// One file of a store: read whole, replaced atomically (temporary file, fsync, rename),
/// mode 0600, with an advisory lock that other processes honour. Problems are reported as
/// one line on stderr naming the store and the file, never its contents.
class StoreFile {
public:
    enum class State { present, missing, unreadable };
    struct Contents {
        State state = State::missing;
        std::string bytes;  ///< the file's bytes when present
    };

    /// An exclusive advisory lock on "<file>.lock"; released on destruction. Other
    /// processes and other StoreFile objects on the same file wait for it.
    class Lock {
    public:
        Lock() = default;
        explicit Lock(int fd) noexcept : fd_(fd) {}
        Lock(Lock&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
        Lock& operator=(Lock&& other) noexcept;
        ~Lock();
        bool held() const noexcept { return fd_ >= 0; }

    private:
        int fd_ = -1;
    };

    /// Files larger than this read as unreadable.
    static constexpr std::size_t maximumSize = 16u << 20;

    /// `storeName` names the store in log lines ("user defaults", "keychain").
    StoreFile(std::filesystem::path file, std::string storeName);

    const std::filesystem::path& path() const noexcept { return file_; }

    Contents read() const;
    /// Makes the folder if needed and takes the lock; an unheld lock when that failed (logged).
    Lock lock() const;
    /// Replaces the file with `bytes` (mode 0600). False, logged, when any step failed; the
    /// old file is then left as it was.
    bool replace(std::string_view bytes) const;
    /// Writes "velkora: <store name> file '<path>': <message>" to stderr as one line.
    void report(std::string_view message) const;
    /// The records on disk, each with one text per field of `fieldNames`: none when there is
    /// no file (reported only with `reportMissing`), absent (reported, with `consequence`)
    /// when the file cannot be read or is not a store document.
    std::optional<std::vector<std::vector<std::string>>> readRecords(const std::vector<std::string>& fieldNames,
                                                                     std::string_view consequence,
                                                                     bool reportMissing) const;

private:
    bool makeFolder() const;

    std::filesystem::path file_;
    std::string storeName_;
};

/// Records of named text fields, as the stores keep them on disk (JSON). A text that is not
/// UTF-8 is kept in base64, so any bytes survive.
using StoreRecord = std::vector<std::string>;
std::string encodeStoreRecords(const std::vector<std::string>& fieldNames, const std::vector<StoreRecord>& records);
/// The records, each with one text per field name; absent when the bytes are not a store
/// document or a record lacks a field (the reason in `problem`, never any content).
std::optional<std::vector<StoreRecord>> decodeStoreRecords(std::string_view bytes,
                                                           const std::vector<std::string>& fieldNames,
                                                           std::string* problem = nullptr);

}  // namespace velkora::platform
