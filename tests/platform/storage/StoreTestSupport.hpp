#pragma once

#include "platform/operations/OperationLog.hpp"

#include <algorithm>
#include <chrono>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <csignal>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace velkora::testing {

inline std::string readFileBytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void writeFileBytes(const std::filesystem::path& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
}

inline unsigned permissionBits(const std::filesystem::path& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) return 07777 + 1;
    return info.st_mode & 07777;
}

/// Files in `folder` other than `keep` and lock files: leftovers of an interrupted replace.
inline int strayFiles(const std::filesystem::path& folder, const std::filesystem::path& keep) {
    int count = 0;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        const auto name = entry.path().filename().string();
        if (entry.path() == keep || name.ends_with(".lock")) continue;
        ++count;
    }
    return count;
}

/// Files in the folder of `file` whose names start with "<file name>.damaged-".
inline std::vector<std::filesystem::path> keptAside(const std::filesystem::path& file) {
    std::vector<std::filesystem::path> found;
    const std::string prefix = file.filename().string() + ".damaged-";
    for (const auto& entry : std::filesystem::directory_iterator(file.parent_path())) {
        if (entry.path().filename().string().starts_with(prefix)) found.push_back(entry.path());
    }
    return found;
}

/// The library's log, switched on and collected while this lives.
class LogCapture {
public:
    LogCapture() {
        platform::OperationLog::setSink([lines = lines_](const platform::LogEntry& entry) {
            std::lock_guard lock(lines->mutex);
            lines->texts.push_back(entry.channel + ": " + entry.message);
        });
        platform::OperationLog::setEnabled(true);
    }
    ~LogCapture() {
        platform::OperationLog::setEnabled(false);
        platform::OperationLog::setSink({});
    }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<std::string> lines() const {
        std::lock_guard lock(lines_->mutex);
        return lines_->texts;
    }
    /// Lines that hold `text`.
    std::size_t count(const std::string& text) const {
        const auto all = lines();
        return static_cast<std::size_t>(
            std::count_if(all.begin(), all.end(), [&](const std::string& line) { return line.find(text) != std::string::npos; }));
    }
    std::string joined() const {
        std::string out;
        for (const auto& line : lines()) out += line + "\n";
        return out;
    }

private:
    struct Lines {
        std::mutex mutex;
        std::vector<std::string> texts;
    };
    std::shared_ptr<Lines> lines_ = std::make_shared<Lines>();
};

/// Holds the lock of a store file through an open file description of its own, as another
/// process would, until released or destroyed.
class HeldLock {
public:
    explicit HeldLock(const std::filesystem::path& file) {
        fd_ = ::open((file.string() + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        held_ = fd_ >= 0 && ::flock(fd_, LOCK_EX | LOCK_NB) == 0;
    }
    ~HeldLock() { release(); }
    HeldLock(const HeldLock&) = delete;
    HeldLock& operator=(const HeldLock&) = delete;
    bool held() const noexcept { return held_; }
    void release() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
        held_ = false;
    }

private:
    int fd_ = -1;
    bool held_ = false;
};

/// While alive, no file of this process may grow (as under `ulimit -f 0`): writes fail with
/// EFBIG instead of raising SIGXFSZ. Works as root too.
class NoFileGrowth {
public:
    NoFileGrowth() {
        saved_handler_ = std::signal(SIGXFSZ, SIG_IGN);
        ::getrlimit(RLIMIT_FSIZE, &saved_);
        rlimit none = saved_;
        none.rlim_cur = 0;
        ::setrlimit(RLIMIT_FSIZE, &none);
    }
    ~NoFileGrowth() {
        ::setrlimit(RLIMIT_FSIZE, &saved_);
        std::signal(SIGXFSZ, saved_handler_);
    }
    NoFileGrowth(const NoFileGrowth&) = delete;
    NoFileGrowth& operator=(const NoFileGrowth&) = delete;

private:
    rlimit saved_{};
    void (*saved_handler_)(int) = SIG_DFL;
};

/// Contents from which no record can be read: each reads as empty and is kept aside when the
/// store next writes.
inline const char* const kDamagedContents[] = {
    "",
    "{",
    "not json at all",
    "[]",
    "{\"version\":1}",
    "{\"version\":0,\"records\":[]}",
    "{\"version\":\"1\",\"records\":[]}",
    "{\"version\":1,\"records\":{}}",
    "\xff\xfe\x00garbage",
};

/// Runs `work` on a thread of its own and waits `limit` at most. False when it had not
/// returned by then: the thread is left behind (with what it holds) rather than waited for.
inline bool returnsWithin(std::chrono::seconds limit, std::function<void()> work) {
    auto done = std::make_shared<std::promise<void>>();
    auto future = done->get_future();
    std::thread([done, work = std::move(work)] {
        work();
        done->set_value();
    }).detach();
    return future.wait_for(limit) == std::future_status::ready;
}

/// Ways a store file is found damaged, foreign or busy.
enum class Damage {
    unreadable,
    badRecord,
    newerVersion,
    notJSON,
    truncated,
    deeplyNested,
    fifo,
    symlinkToFifo,
    directory,
    lockHeld,
};

struct DamageCase {
    Damage damage;
    const char* name;
};

inline const std::vector<DamageCase>& damageCases() {
    static const std::vector<DamageCase> cases = {
        {Damage::unreadable, "unreadable (mode 000)"},
        {Damage::badRecord, "one record of a wrong kind"},
        {Damage::newerVersion, "written by a newer version"},
        {Damage::notJSON, "not JSON"},
        {Damage::truncated, "truncated"},
        {Damage::deeplyNested, "the stored value beside a record nested 100,000 deep (200 KB)"},
        {Damage::fifo, "a FIFO"},
        {Damage::symlinkToFifo, "a symbolic link to a FIFO"},
        {Damage::directory, "a directory"},
        {Damage::lockHeld, "lock held by another process"},
    };
    return cases;
}

/// True when the damage leaves a stored value in the file that must survive.
inline bool holdsStoredValue(Damage damage) {
    return damage == Damage::unreadable || damage == Damage::badRecord || damage == Damage::newerVersion ||
           damage == Damage::lockHeld;
}

/// True when the damage is kept aside (renamed) once the store writes.
inline bool isKeptAside(Damage damage) {
    return damage == Damage::notJSON || damage == Damage::truncated || damage == Damage::deeplyNested;
}

/// A store document holding `records` (JSON objects as text) with format `version`.
inline std::string storeDocument(const std::vector<std::string>& records, int version = 1) {
    std::string text = "{\"version\": " + std::to_string(version) + ", \"records\": [";
    for (std::size_t i = 0; i < records.size(); ++i) text += (i ? ", " : "") + records[i];
    return text + "]}\n";
}

/// Puts `damage` in place at `file`, whose good contents would be `good` (a store document
/// made with storeDocument from `records`, a record of the store being `badRecord`). A held
/// lock is handed back through `lock`. Returns the bytes the file holds afterwards, if any.
inline std::string applyDamage(const std::filesystem::path& file, Damage damage,
                               const std::vector<std::string>& records, const std::string& badRecord,
                               std::unique_ptr<HeldLock>& lock) {
    std::filesystem::create_directories(file.parent_path());
    const std::string good = storeDocument(records);
    std::string bytes;
    switch (damage) {
        case Damage::unreadable:
            bytes = good;
            writeFileBytes(file, bytes);
            ::chmod(file.c_str(), 0);
            break;
        case Damage::badRecord: {
            auto withBad = records;
            withBad.insert(withBad.begin(), badRecord);
            bytes = storeDocument(withBad);
            writeFileBytes(file, bytes);
            break;
        }
        case Damage::newerVersion:
            bytes = storeDocument(records, 2);
            writeFileBytes(file, bytes);
            break;
        case Damage::notJSON:
            bytes = "this is not a store document {";
            writeFileBytes(file, bytes);
            break;
        case Damage::truncated:
            bytes = good.substr(0, good.size() / 2);
            writeFileBytes(file, bytes);
            break;
        case Damage::deeplyNested: {
            // Past the reader's nesting bound the whole file is damaged; writing the record
            // back as found would once recurse 100,000 levels and end the process.
            auto withDeep = records;
            withDeep.push_back(std::string(100000, '[') + std::string(100000, ']'));
            bytes = storeDocument(withDeep);
            writeFileBytes(file, bytes);
            break;
        }
        case Damage::fifo:
            ::mkfifo(file.c_str(), 0600);
            break;
        case Damage::symlinkToFifo: {
            const auto target = file.parent_path() / "elsewhere.fifo";
            ::mkfifo(target.c_str(), 0600);
            std::filesystem::create_symlink(target, file);
            break;
        }
        case Damage::directory:
            std::filesystem::create_directories(file);
            break;
        case Damage::lockHeld:
            bytes = good;
            writeFileBytes(file, bytes);
            lock = std::make_unique<HeldLock>(file);
            break;
    }
    return bytes;
}

/// True when this process can read a file of mode 000 all the same (it runs as root).
inline bool readsUnreadableFiles(const std::filesystem::path& file) {
    return ::access(file.c_str(), R_OK) == 0;
}

}  // namespace velkora::testing
