/*
 * Stores a list of records, each a fixed set of named text fields, as one versioned JSON document
 * in a per-user folder, and keeps a copy in memory. StoreFile handles the file: finding its
 * folder, bounded reading, an exclusive lock on a sibling lock file, atomic replacement through a
 * temporary file and a rename, and moving a damaged file aside. decodeStoreRecords and
 * encodeStoreRecords translate between bytes and records, carrying entries they cannot read as raw
 * JSON texts so that a rewrite keeps them. In RecordStore::update, a per-path mutex of this
 * process is taken first, then the file lock; the file is reread, the change applied and the file
 * written. When the file cannot be used, the store switches to memory only.
 */
#include "platform/storage/StoreFile.hpp"

#include "platform/json/BoundedJSON.hpp"
#include "platform/storage/Utf8.hpp"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace velkora::platform {

namespace {

std::string errorText(int error) {
    char buffer[256];
    // GNU strerror_r: thread-safe, returns the text (possibly a static one).
    return ::strerror_r(error, buffer, sizeof buffer);
}

// An absolute HOME wins; otherwise the password database gives the home folder of the real user
// id. When neither gives an absolute folder, the result is an empty path.
std::filesystem::path homeDirectory() {
    if (const char* home = std::getenv("HOME"); home != nullptr && home[0] == '/') {
        return home;
    }
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf returns -1 when the system sets no limit; a 16384-byte buffer is used then.
    std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
    passwd entry{};
    passwd* found = nullptr;
    if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
        found->pw_dir != nullptr && found->pw_dir[0] == '/') {
        return found->pw_dir;
    }
    return {};
}

// The standard Base64 alphabet with '+' and '/'; a character's index is its six-bit value.
constexpr char kBase64Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Each three bytes become four characters. For four bytes, the full group gives four characters,
// and the one byte left gives two more plus '=='. That makes eight, matching the reserve of (4 +
// 2) / 3 * 4.
std::string encodeBase64(std::string_view bytes) {
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 2 < bytes.size(); i += 3) {
        const std::uint32_t v = (std::uint32_t(std::uint8_t(bytes[i])) << 16) |
                                (std::uint32_t(std::uint8_t(bytes[i + 1])) << 8) | std::uint8_t(bytes[i + 2]);
        out += kBase64Alphabet[(v >> 18) & 63];
        out += kBase64Alphabet[(v >> 12) & 63];
        out += kBase64Alphabet[(v >> 6) & 63];
        out += kBase64Alphabet[v & 63];
    }
    // One byte left yields two characters and '=='; two bytes yield three characters and one '='.
    if (const std::size_t rest = bytes.size() - i; rest > 0) {
        std::uint32_t v = std::uint32_t(std::uint8_t(bytes[i])) << 16;
        if (rest == 2) v |= std::uint32_t(std::uint8_t(bytes[i + 1])) << 8;
        out += kBase64Alphabet[(v >> 18) & 63];
        out += kBase64Alphabet[(v >> 12) & 63];
        out += rest == 2 ? kBase64Alphabet[(v >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

// Accepts only the strict form: the length must be a multiple of four, '=' may appear only in the
// final group's last two places, and no data character may follow an '='. Anything else gives
// null.
std::optional<std::string> decodeBase64(std::string_view text) {
    if (text.size() % 4 != 0) return std::nullopt;
    auto value = [](char c) -> int {
        if (c >= 'A' && c <= 'Z') return c - 'A';
        if (c >= 'a' && c <= 'z') return c - 'a' + 26;
        if (c >= '0' && c <= '9') return c - '0' + 52;
        if (c == '+') return 62;
        if (c == '/') return 63;
        return -1;
    };
    std::string out;
    out.reserve(text.size() / 4 * 3);
    for (std::size_t i = 0; i < text.size(); i += 4) {
        const bool last = i + 4 == text.size();
        int v[4];
        int padding = 0;
        for (int k = 0; k < 4; ++k) {
            const char c = text[i + k];
            if (c == '=' && last && k >= 2) {
                v[k] = 0;
                ++padding;
            } else if (padding > 0 || (v[k] = value(c)) < 0) {
                return std::nullopt;
            }
        }
        const std::uint32_t n = (std::uint32_t(v[0]) << 18) | (std::uint32_t(v[1]) << 12) |
                                (std::uint32_t(v[2]) << 6) | std::uint32_t(v[3]);
        // A group with two '=' gives one byte, one '=' gives two bytes, and no padding gives
        // three.
        out += char((n >> 16) & 0xFF);
        if (padding < 2) out += char((n >> 8) & 0xFF);
        if (padding < 1) out += char(n & 0xFF);
    }
    return out;
}

// JSON text must be UTF-8, so other bytes are stored as an object whose single member base64 holds
// them encoded.
nlohmann::json encodeText(const std::string& text) {
    if (isValidUTF8(text)) return text;
    return nlohmann::json{{"base64", encodeBase64(text)}};
}

// Reads either form made by encodeText. Any other value, or an object with more than one member,
// gives null, and its record is not read.
std::optional<std::string> decodeText(const nlohmann::json& value) {
    if (value.is_string()) return value.get<std::string>();
    if (value.is_object() && value.size() == 1) {
        auto it = value.find("base64");
        if (it != value.end() && it->is_string()) return decodeBase64(it->get_ref<const std::string&>());
    }
    return std::nullopt;
}

// write may take fewer bytes than asked, so the rest is sent again; an interrupted call is
// retried. On false, errno holds the cause.
bool writeAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t written = ::write(fd, bytes.data(), bytes.size());
        if (written < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
    return true;
}

// Files with a higher version are left untouched; any other version is treated as damaged.
constexpr int kFormatVersion = 1;

// A store holds a few records of a few texts each. Past these bounds a file is not one of
// ours; the bounds hold before anything is built from it, so that nothing walks a tree of
// unbounded depth or size (writing a record back recurses once per level).
constexpr JSONBounds kStoreBounds{256, 200'000};

/// Opens `path` without following a final symbolic link and without blocking (a FIFO or a
/// device answers at once); refuses anything but a regular file. -1 with `why` set otherwise,
/// and `error` the failed open's errno (0 when the file was refused).
int openRegular(const std::filesystem::path& path, int flags, std::string& why, int& error, mode_t mode = 0) {
    error = 0;
    // With O_NOFOLLOW, open fails with ELOOP on a final symbolic link, which is how the message
    // tells that case apart. O_NONBLOCK stays set on the descriptor returned.
    const int fd = ::open(path.c_str(), flags | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0) {
        error = errno;
        why = error == ELOOP ? "it is a symbolic link" : "cannot open it: " + errorText(error);
        return -1;
    }
    struct stat info {};
    // fstat on the open descriptor checks the file actually opened, not a name that may have
    // changed since.
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        ::close(fd);
        why = "not a regular file";
        return -1;
    }
    return fd;
}

/// The temporary files of a store are "<name>.velkora-tmp-XXXXXX": a name nothing but this
/// library makes, so files that others put beside the store are never taken for one.
constexpr std::string_view kTemporaryMarker = ".velkora-tmp-";

/// True for a temporary file of the store `name` as mkostemp makes them: the marker, then
/// six letters or digits.
bool isTemporaryOf(std::string_view entry, std::string_view name) {
    // For the store 'keychain.json' (13 characters) and the 13-character marker, a match is
    // exactly 32 characters: the name, the marker, then six letters or digits.
    const std::size_t prefix = name.size() + kTemporaryMarker.size();
    if (entry.size() != prefix + 6 || !entry.starts_with(name) ||
        entry.substr(name.size(), kTemporaryMarker.size()) != kTemporaryMarker) {
        return false;
    }
    for (std::size_t i = prefix; i < entry.size(); ++i) {
        const char c = entry[i];
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) return false;
    }
    return true;
}

}  // namespace

// The setting wins, then an absolute XDG_DATA_HOME, then the home folder's .local/share. An empty
// path means no folder is known, and the stores keep their values in memory only.
std::filesystem::path storageDirectory(const VelkoraSettings& settings) {
    if (!settings.storageDirectory.empty()) return settings.storageDirectory;
    // Relative XDG paths are invalid by that convention and are ignored.
    if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg != nullptr && xdg[0] == '/') {
        return std::filesystem::path(xdg) / "velkora";
    }
    if (auto home = homeDirectory(); !home.empty()) return home / ".local" / "share" / "velkora";
    return {};
}

std::filesystem::path storageDirectory() { return storageDirectory(VelkoraSettings::current()); }

std::filesystem::path storeFilePath(const std::string& name) {
    auto folder = storageDirectory();
    // An empty folder stays empty rather than becoming the bare name, which would put the file in
    // the working directory.
    return folder.empty() ? folder : folder / name;
}

StoreFile::Lock& StoreFile::Lock::operator=(Lock&& other) noexcept {
    // Closing the descriptor held before also releases its lock.
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = other.fd_;
        other.fd_ = -1;
    }
    return *this;
}

StoreFile::Lock::~Lock() {
    if (fd_ >= 0) ::close(fd_);  // closing releases the flock
}

StoreFile::StoreFile(std::filesystem::path file, std::string storeName)
    : file_(std::move(file)), storeName_(std::move(storeName)), log_(storeName_) {}

void StoreFile::report(std::string_view message) const {
    if (!log_.isEnabled()) return;  // nothing is built while logging is off
    std::string line = "file '" + file_.string() + "': ";
    line += message;
    log_.warning(line);
}

// Parents are made by create_directories, whose errors are ignored; only the leaf gets mode 0700.
// EEXIST counts as success, since another thread or process may make the folder first.
bool StoreFile::makeFolder() const {
    const auto folder = file_.parent_path();
    if (folder.empty()) return true;
    std::error_code ec;
    if (std::filesystem::is_directory(folder, ec)) return true;
    if (const auto above = folder.parent_path(); !above.empty()) {
        std::filesystem::create_directories(above, ec);
    }
    // The leaf folder is ours: keep it private.
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
        report("cannot create its folder: " + errorText(errno));
        return false;
    }
    return true;
}

StoreFile::Contents StoreFile::read() const {
    Contents contents;
    if (file_.empty()) return contents;  // no storage folder known: nothing stored yet
    std::string why;
    int error = 0;
    const int fd = openRegular(file_, O_RDONLY, why, error);
    if (fd < 0) {
        // ENOENT or ENOTDIR mean the file, or a folder above it, does not exist yet. Any other
        // failure, or a refused file, is unreadable, with the reason in bytes.
        if (error == ENOENT || error == ENOTDIR) {
            contents.state = State::missing;
        } else {
            contents.state = State::unreadable;
            contents.bytes = std::move(why);
        }
        return contents;
    }
    std::string bytes;
    char buffer[8192];
    for (;;) {
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got < 0) {
            if (errno == EINTR) continue;
            const int error = errno;
            ::close(fd);
            contents.state = State::unreadable;
            contents.bytes = "cannot read it: " + errorText(error);
            return contents;
        }
        if (got == 0) break;
        bytes.append(buffer, static_cast<std::size_t>(got));
        // The size is checked after each chunk, so at most one buffer past maximumSize is read
        // before giving up.
        if (bytes.size() > maximumSize) {
            ::close(fd);
            contents.state = State::unreadable;
            contents.bytes = "larger than " + std::to_string(maximumSize) + " bytes";
            return contents;
        }
    }
    ::close(fd);
    contents.state = State::present;
    contents.bytes = std::move(bytes);
    return contents;
}

// Locks a separate '.lock' file, because replace() renames a new file over the store, and a lock
// on the store file would stay on the replaced one. A Lock that is not held tells the caller no
// lock was taken.
StoreFile::Lock StoreFile::lock() const {
    if (file_.empty() || !makeFolder()) return Lock();
    const std::filesystem::path lockPath = file_.string() + ".lock";
    std::string why;
    int error = 0;
    const int fd = openRegular(lockPath, O_RDWR | O_CREAT, why, error, 0600);
    if (fd < 0) {
        report("its lock file cannot be used: " + why);
        return Lock();
    }
    // No waiting without a bound: another process may hold the lock for as long as it likes.
    // Polled every millisecond: the lock is free only for a moment between two writes of a busy
    // holder, and a longer pause would mostly miss that moment.
    const auto deadline = std::chrono::steady_clock::now() + lockWait;
    const auto pause = std::chrono::milliseconds(1);
    for (;;) {
        // Non-blocking tries let lockWait bound the wait. The lock lasts until the returned Lock
        // closes the descriptor.
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return Lock(fd);
        if (errno == EINTR) continue;
        if (errno != EWOULDBLOCK) {
            report("cannot lock it: " + errorText(errno));
            break;
        }
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) {
            report("another process has held its lock for " + std::to_string(lockWait.count()) + " ms");
            break;
        }
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(pause, deadline - now));
    }
    ::close(fd);
    // Reached on a lock error or a timeout, each already reported.
    return Lock();
}

void StoreFile::removeStaleTemporaries() const {
    // Called under the lock, and every write happens under it: no temporary file of this
    // store belongs to a write still going on.
    const auto folder = file_.parent_path().empty() ? std::filesystem::path(".") : file_.parent_path();
    const std::string name = file_.filename().string();
    DIR* listing = ::opendir(folder.c_str());
    if (listing == nullptr) return;
    while (const dirent* entry = ::readdir(listing)) {
        // Only regular files named as this store's temporaries are removed. fstatat does not
        // follow links here, so a symbolic link with such a name stays.
        if (!isTemporaryOf(entry->d_name, name)) continue;
        struct stat info {};
        if (::fstatat(::dirfd(listing), entry->d_name, &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(info.st_mode)) {
            (void)::unlinkat(::dirfd(listing), entry->d_name, 0);
        }
    }
    ::closedir(listing);
}

// Writes the contents to a new temporary file in the store's own folder, syncs it and renames it
// over the store, so a reader sees either the old file or the new one. A crash leaves at most a
// temporary, which the next write removes. On failure the temporary is unlinked and the store is
// unchanged.
bool StoreFile::replace(std::string_view bytes) const {
    if (file_.empty()) {
        report("no storage folder is known (set the storage directory, XDG_DATA_HOME or HOME); kept in memory only");
        return false;
    }
    if (!makeFolder()) return false;
    removeStaleTemporaries();
    std::string temporary = file_.string() + std::string(kTemporaryMarker) + "XXXXXX";
    // mkostemp replaces the six X in place, so temporary then holds the real name for unlink and
    // rename.
    const int fd = ::mkostemp(temporary.data(), O_CLOEXEC);  // created with mode 0600
    if (fd < 0) {
        report("cannot create a temporary file beside it: " + errorText(errno));
        return false;
    }
    auto fail = [&](const std::string& what, int error) {
        report(what + ": " + errorText(error) + "; the file is unchanged");
        ::unlink(temporary.c_str());
        return false;
    };
    if (::fchmod(fd, 0600) != 0 || !writeAll(fd, bytes) || ::fsync(fd) != 0) {
        const int error = errno;
        ::close(fd);
        return fail("cannot write the new contents", error);
    }
    // close can report a write error that surfaced late, so its result counts too.
    if (::close(fd) != 0) return fail("cannot write the new contents", errno);
    if (::rename(temporary.c_str(), file_.c_str()) != 0) return fail("cannot move the new file in place", errno);
    // Make the rename itself durable.
    const auto folder = file_.parent_path().empty() ? std::filesystem::path(".") : file_.parent_path();
    if (const int dirFd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dirFd >= 0) {
        (void)::fsync(dirFd);
        ::close(dirFd);
    }
    return true;
}

bool StoreFile::keepAside() const {
    char stamp[32] = "unknown-time";
    const std::time_t now = std::time(nullptr);
    std::tm utc{};
    if (::gmtime_r(&now, &utc) != nullptr) std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &utc);
    const std::string base = file_.string() + ".damaged-" + stamp;
    for (int attempt = 0; attempt < 100; ++attempt) {
        const std::string aside = attempt == 0 ? base : base + "-" + std::to_string(attempt);
        // Never over an existing name: an earlier copy is kept as well.
        int moved = ::renameat2(AT_FDCWD, file_.c_str(), AT_FDCWD, aside.c_str(), RENAME_NOREPLACE);
        // EINVAL or ENOSYS mean this rename flag is not available here. link then unlink has the
        // same effect, and a failed unlink removes the link again so no second name is left.
        if (moved != 0 && (errno == EINVAL || errno == ENOSYS)) {
            // A file system without that rename: a hard link never replaces a name either.
            moved = ::link(file_.c_str(), aside.c_str());
            if (moved == 0 && ::unlink(file_.c_str()) != 0) {
                const int error = errno;
                (void)::unlink(aside.c_str());
                report("cannot move it aside: " + errorText(error) + "; the file is unchanged");
                return false;
            }
        }
        if (moved == 0) {
            report("not a store document; kept as '" + aside + "' and started afresh");
            return true;
        }
        // EEXIST, from either way, moves on to the next suffix; any other error stops.
        if (errno != EEXIST) {
            report("cannot move it aside: " + errorText(errno) + "; the file is unchanged");
            return false;
        }
    }
    report("cannot move it aside: too many earlier copies; the file is unchanged");
    return false;
}

// Each record becomes an object of its fields by position, named from fieldNames; fields past the
// record's end are left out. Texts kept from the last read follow all the records, so unreadable
// entries move to the end of the list on every write.
std::string encodeStoreRecords(const std::vector<std::string>& fieldNames, const std::vector<StoreRecord>& records,
                               const std::vector<std::string>& kept) {
    auto list = nlohmann::json::array();
    for (const auto& record : records) {
        auto object = nlohmann::json::object();
        for (std::size_t i = 0; i < fieldNames.size() && i < record.size(); ++i) {
            object[fieldNames[i]] = encodeText(record[i]);
        }
        list.push_back(std::move(object));
    }
    for (const auto& text : kept) {
        // Kept texts were written by dump() from a tree within the bounds, so they parse.
        nlohmann::json value;
        if (readBoundedJSON(text, kStoreBounds, value) == JSONReadProblem::none) list.push_back(std::move(value));
    }
    nlohmann::json document{{"version", kFormatVersion}, {"records", std::move(list)}};
    return document.dump(1, '\t') + "\n";
}

// problem tells a document to move aside (damaged) from one to leave alone (newer). In either case
// the result is empty, and why, when given, names the cause.
StoreDocument decodeStoreRecords(std::string_view bytes, const std::vector<std::string>& fieldNames,
                                 const std::function<bool(const StoreRecord&)>& accept, StoreDocumentProblem& problem,
                                 std::string* why) {
    auto fail = [&](StoreDocumentProblem kind, const char* reason) {
        problem = kind;
        if (why != nullptr) *why = reason;
        return StoreDocument{};
    };
    problem = StoreDocumentProblem::none;
    nlohmann::json document;
    std::string readProblem;
    switch (readBoundedJSON(bytes, kStoreBounds, document, &readProblem)) {
        case JSONReadProblem::none: break;
        // The parser's own words are not kept: they quote the input, which may hold secrets.
        case JSONReadProblem::notJSON: return fail(StoreDocumentProblem::damaged, "not valid JSON");
        case JSONReadProblem::tooDeep:
        case JSONReadProblem::tooManyValues: return fail(StoreDocumentProblem::damaged, readProblem.c_str());
    }
    if (!document.is_object()) return fail(StoreDocumentProblem::damaged, "not a store document");
    const auto version = document.find("version");
    if (version == document.end() || !version->is_number_integer()) {
        return fail(StoreDocumentProblem::damaged, "no format version");
    }
    // The comparison uses unsigned or signed as the number is stored, so a huge version counts as
    // newer without overflow. Version 2 gives newer; 0 or a negative number passes here and fails
    // as unknown below.
    const bool newer = version->is_number_unsigned() ? version->get<std::uint64_t>() > static_cast<std::uint64_t>(kFormatVersion)
                                                     : version->get<std::int64_t>() > kFormatVersion;
    if (newer) return fail(StoreDocumentProblem::newer, "written by a newer version of the format");
    if (version->get<std::int64_t>() != kFormatVersion) return fail(StoreDocumentProblem::damaged, "unknown format version");
    const auto list = document.find("records");
    if (list == document.end() || !list->is_array()) return fail(StoreDocumentProblem::damaged, "no list of records");
    StoreDocument result;
    result.records.reserve(list->size());
    // An entry becomes a record only when it is an object holding every field name as text;
    // members beyond those names are not carried into the record. Entries that fail this, or that
    // accept rejects, are kept as compact JSON text for the next write.
    for (const auto& object : *list) {
        std::optional<StoreRecord> record;
        if (object.is_object()) {
            record.emplace();
            record->reserve(fieldNames.size());
            for (const auto& name : fieldNames) {
                const auto field = object.find(name);
                std::optional<std::string> text;
                if (field != object.end()) text = decodeText(*field);
                if (!text) {
                    record.reset();
                    break;
                }
                record->push_back(std::move(*text));
            }
        }
        if (record && (!accept || accept(*record))) {
            result.records.push_back(std::move(*record));
        } else {
            result.kept.push_back(object.dump());
        }
    }
    return result;
}

namespace {

// The writer lock of each store file that a store of this process uses, by path.
std::shared_ptr<std::mutex> writerOf(const std::filesystem::path& file) {
    static auto* guard = new std::mutex;  // never destroyed: stores may outlive static teardown
    static auto* writers = new std::map<std::string, std::weak_ptr<std::mutex>>;
    std::lock_guard lock(*guard);
    std::erase_if(*writers, [](const auto& entry) { return entry.second.expired(); });
    // lexically_normal folds forms such as 'a/./b' into one key without consulting the file
    // system.
    auto& slot = (*writers)[file.lexically_normal().string()];
    auto writer = slot.lock();
    if (!writer) {
        writer = std::make_shared<std::mutex>();
        slot = writer;
    }
    return writer;
}

}  // namespace

// writer_ is computed from file_, which is declared before it and already built.
RecordStore::RecordStore(std::filesystem::path file, std::string storeName, std::vector<std::string> fieldNames,
                         Accept accept)
    : file_(std::move(file), std::move(storeName)),
      fieldNames_(std::move(fieldNames)),
      accept_(std::move(accept)),
      writer_(writerOf(file_.path())) {}

// A missing file reads as an empty, usable document. Unreadable and newer files mean memory only,
// and a damaged file is to be moved aside.
RecordStore::Disk RecordStore::readDisk(StoreDocument& document, std::string& why) const {
    auto contents = file_.read();
    switch (contents.state) {
        case StoreFile::State::missing:
            document = {};
            return Disk::usable;
        case StoreFile::State::unreadable:
            why = std::move(contents.bytes);
            return Disk::memoryOnly;
        case StoreFile::State::present:
            break;
    }
    StoreDocumentProblem problem = StoreDocumentProblem::none;
    document = decodeStoreRecords(contents.bytes, fieldNames_, accept_, problem, &why);
    switch (problem) {
        case StoreDocumentProblem::none: return Disk::usable;
        case StoreDocumentProblem::damaged: return Disk::aside;
        case StoreDocumentProblem::newer: return Disk::memoryOnly;
    }
    return Disk::memoryOnly;
}

// Switches and logs only once; later failures add nothing.
void RecordStore::useMemoryOnlyLocked(std::string_view why) {
    if (memoryOnly_) return;
    memoryOnly_ = true;
    file_.report(std::string(why) + "; it is left as it is and this process keeps its values in memory");
}

// loaded_ is set before the read, so a failed first read is never retried. For a damaged file,
// document_ is the decoder's empty result, so reads see no records until a write moves the file
// aside.
void RecordStore::loadLocked() {
    if (loaded_) return;
    loaded_ = true;
    if (file_.path().empty()) {
        useMemoryOnlyLocked("no storage folder is known (set the storage directory, XDG_DATA_HOME or HOME)");
        return;
    }
    std::string why;
    switch (readDisk(document_, why)) {
        case Disk::usable:
            if (!document_.kept.empty()) {
                file_.report(std::to_string(document_.kept.size()) +
                             " record(s) could not be read; they are kept as they are");
            }
            break;
        case Disk::aside:
            file_.report(why + "; reading it as empty until it is next written");
            break;
        case Disk::memoryOnly:
            useMemoryOnlyLocked(why);
            break;
    }
}

// The reader runs while memory_ is held, so it must not call back into this store.
void RecordStore::read(const std::function<void(const Records&)>& reader) {
    std::lock_guard guard(memory_);
    loadLocked();
    reader(document_.records);
}

// writer_ comes first, so one update per file runs at a time in this process; memory_ is held only
// for short copies, so readers are not held up while the file lock is awaited. The file is reread
// under the lock, so the change starts from what another process last wrote. With
// keepWhenUnwritten false, a failed write leaves memory as the file was before the change.
RecordStore::Outcome RecordStore::update(const std::function<bool(Records&)>& change, bool keepWhenUnwritten) {
    std::lock_guard writing(*writer_);
    StoreDocument base;
    bool memoryOnly = false;
    {
        std::lock_guard guard(memory_);
        loadLocked();
        base = document_;
        memoryOnly = memoryOnly_;
    }
    // Applies the change to a copy and makes the copy the memory state; the outcome says whether
    // the change asked to write.
    auto inMemory = [&](StoreDocument document) {
        const bool write = change(document.records);
        std::lock_guard guard(memory_);
        document_ = std::move(document);
        return write ? Outcome::memoryOnly : Outcome::unchanged;
    };
    if (memoryOnly) return inMemory(std::move(base));
    // The memory mutex is not held here: readers go on while the lock is awaited.
    const auto lock = file_.lock();
    if (!lock.held()) return inMemory(std::move(base));  // logged by lock()

    StoreDocument disk;
    std::string why;
    switch (readDisk(disk, why)) {
        case Disk::usable:
            break;
        case Disk::aside:
            // Nothing of it can be used; it is moved aside, not destroyed, and the records this
            // process knows start the fresh file.
            if (!file_.keepAside()) return inMemory(std::move(base));
            // This process's records, kept texts included, become the fresh file's contents.
            disk = std::move(base);
            break;
        case Disk::memoryOnly: {
            {
                std::lock_guard guard(memory_);
                // A file that turned newer or unreadable under the lock switches the store to
                // memory only for the rest of the process.
                useMemoryOnlyLocked(why);
            }
            return inMemory(std::move(base));
        }
    }
    const StoreDocument before = disk;
    // A declined change still refreshes memory with the file as just read, which brings in other
    // processes' changes.
    if (!change(disk.records)) {
        std::lock_guard guard(memory_);
        document_ = std::move(disk);
        return Outcome::unchanged;
    }
    const bool written = file_.replace(encodeStoreRecords(fieldNames_, disk.records, disk.kept));
    std::lock_guard guard(memory_);
    // Reads as (written || keepWhenUnwritten) ? disk : before.
    document_ = written || keepWhenUnwritten ? std::move(disk) : before;
    return written ? Outcome::written : Outcome::failed;
}

}  // namespace velkora::platform
