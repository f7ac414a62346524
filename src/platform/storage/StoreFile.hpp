#pragma once

#include "platform/operations/OperationLog.hpp"

#include <velkora/VelkoraSettings.hpp>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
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
/// mode 0600, with an advisory lock that other processes honour. Only regular files are
/// opened, never through a symbolic link and never for blocking I/O. Problems go to the
/// operations' log channel, naming the store and the file, never its contents.
class StoreFile {
public:
    enum class State { present, missing, unreadable };
    struct Contents {
        State state = State::missing;
        std::string bytes;  ///< the file's bytes when present, else why it is unreadable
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
    /// How long lock() waits for another holder at most.
    static constexpr std::chrono::milliseconds lockWait{1000};

    /// `storeName` names the store in log lines ("user defaults", "keychain").
    StoreFile(std::filesystem::path file, std::string storeName);

    const std::filesystem::path& path() const noexcept { return file_; }

    Contents read() const;
    /// Makes the folder if needed and takes the lock, waiting `lockWait` at most; an unheld
    /// lock when that failed or timed out (logged).
    Lock lock() const;
    /// Replaces the file with `bytes` (mode 0600) and removes temporary files that earlier
    /// interrupted writes left. Call with the lock held. False, logged, when any step failed;
    /// the old file is then left as it was.
    bool replace(std::string_view bytes) const;
    /// Renames the file to "<file>.damaged-<UTC time>" (never over another file), so a fresh
    /// one can be written without destroying it. Call with the lock held. False, logged, when
    /// it could not be moved.
    bool keepAside() const;
    /// Logs "file '<path>': <message>" as a warning on the channel named after the store.
    void report(std::string_view message) const;

private:
    bool makeFolder() const;
    void removeStaleTemporaries() const;

    std::filesystem::path file_;
    std::string storeName_;
    LogChannel log_;
};

/// Records of named text fields, as the stores keep them on disk (JSON). A text that is not
/// UTF-8 is kept in base64, so any bytes survive.
using StoreRecord = std::vector<std::string>;

/// A store document as read: the records that decoded, and the JSON text of each one that did
/// not, so that it is written back as found.
struct StoreDocument {
    std::vector<StoreRecord> records;
    std::vector<std::string> kept;
};

/// `kept` records are written back as they were found.
std::string encodeStoreRecords(const std::vector<std::string>& fieldNames, const std::vector<StoreRecord>& records,
                               const std::vector<std::string>& kept = {});

enum class StoreDocumentProblem {
    none,
    damaged,  ///< not JSON, or not a store document: nothing in it can be used
    newer,    ///< written by a newer version of the format: must not be overwritten
};

/// Decodes a store document. A record that lacks a field, has a field that is not text, or
/// that `accept` refuses is not used but kept. `problem` tells why nothing could be used
/// (the document is then empty); `why` says it in words, never quoting any content.
StoreDocument decodeStoreRecords(std::string_view bytes, const std::vector<std::string>& fieldNames,
                                 const std::function<bool(const StoreRecord&)>& accept,
                                 StoreDocumentProblem& problem, std::string* why = nullptr);

/// The records of one store file, kept in memory after the first read, and the rules of
/// changing them that both stores share:
/// - reads never wait for the file lock;
/// - a change starts from what is on disk, under the file lock, so other processes' records
///   survive, and writes the result;
/// - records that do not decode are written back as found;
/// - a file that is not a store document is kept aside (renamed) before a fresh one is written;
/// - a file of a newer format, or one that cannot be read (not a regular file, a symbolic
///   link, no permission), is never written: the store runs on memory for the process and
///   says so once in the log;
/// - when the lock stays taken past its bound, that one change is made in memory only.
class RecordStore {
public:
    using Records = std::vector<StoreRecord>;
    /// Whether a decoded record is usable by the store; one refused is kept as found.
    using Accept = std::function<bool(const StoreRecord&)>;

    RecordStore(std::filesystem::path file, std::string storeName, std::vector<std::string> fieldNames,
                Accept accept = {});

    /// Calls `reader` with the records in memory (read from the file on first use).
    void read(const std::function<void(const Records&)>& reader);

    enum class Outcome {
        written,     ///< the change is on disk
        unchanged,   ///< the change asked for no write
        memoryOnly,  ///< the change was made in memory only (logged)
        failed,      ///< the file could not be written (logged); see `keepWhenUnwritten`
    };
    /// Applies `change` to the records (those on disk when the file can be used, else those in
    /// memory); `change` returns whether to write them. With `keepWhenUnwritten`, a failed
    /// write still leaves the change in memory; else memory keeps what was there before.
    Outcome update(const std::function<bool(Records&)>& change, bool keepWhenUnwritten);

    const StoreFile& file() const noexcept { return file_; }

private:
    enum class Disk { usable, aside, memoryOnly };
    /// Under memory_.
    void loadLocked();
    /// Reads the file: its records in `document` when usable, else in `why` what is wrong.
    Disk readDisk(StoreDocument& document, std::string& why) const;
    /// Under memory_: the file is not to be written any more in this process; says so once.
    void useMemoryOnlyLocked(std::string_view why);

    StoreFile file_;
    std::vector<std::string> fieldNames_;
    Accept accept_;

    // One change at a time; held across the lock wait and the write. Shared by the stores of
    // this process on the same file, so that they queue here rather than poll the file lock,
    // where a busy one could keep another out past the lock's bound.
    std::shared_ptr<std::mutex> writer_;
    std::mutex memory_;  // guards everything below; never held while waiting for the file
    bool loaded_ = false;
    bool memoryOnly_ = false;  // the file is never written for the rest of the process
    StoreDocument document_;
};

}  // namespace velkora::platform
