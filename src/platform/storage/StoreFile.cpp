#include "platform/storage/StoreFile.hpp"

#include "platform/storage/Utf8.hpp"

#include <nlohmann/json.hpp>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace velkora::platform {

namespace {

std::string errorText(int error) {
    char buffer[256];
    // GNU strerror_r: thread-safe, returns the text (possibly a static one).
    return ::strerror_r(error, buffer, sizeof buffer);
}

std::filesystem::path homeDirectory() {
    if (const char* home = std::getenv("HOME"); home != nullptr && home[0] == '/') {
        return home;
    }
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
    passwd entry{};
    passwd* found = nullptr;
    if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
        found->pw_dir != nullptr && found->pw_dir[0] == '/') {
        return found->pw_dir;
    }
    return {};
}

constexpr char kBase64Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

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
        out += char((n >> 16) & 0xFF);
        if (padding < 2) out += char((n >> 8) & 0xFF);
        if (padding < 1) out += char(n & 0xFF);
    }
    return out;
}

nlohmann::json encodeText(const std::string& text) {
    if (isValidUTF8(text)) return text;
    return nlohmann::json{{"base64", encodeBase64(text)}};
}

std::optional<std::string> decodeText(const nlohmann::json& value) {
    if (value.is_string()) return value.get<std::string>();
    if (value.is_object() && value.size() == 1) {
        auto it = value.find("base64");
        if (it != value.end() && it->is_string()) return decodeBase64(it->get_ref<const std::string&>());
    }
    return std::nullopt;
}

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

constexpr int kFormatVersion = 1;

}  // namespace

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
    return folder.empty() ? folder : folder / name;
}

StoreFile::Lock& StoreFile::Lock::operator=(Lock&& other) noexcept {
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
    : file_(std::move(file)), storeName_(std::move(storeName)) {}

void StoreFile::report(std::string_view message) const {
    std::string line = "velkora: " + storeName_ + " file '" + file_.string() + "': ";
    line += message;
    line += '\n';
    (void)writeAll(STDERR_FILENO, line);  // one write, so lines of threads do not interleave
}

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
    const int fd = ::open(file_.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT || errno == ENOTDIR) {
            contents.state = State::missing;
        } else {
            contents.state = State::unreadable;
            contents.bytes = "cannot open it: " + errorText(errno);
        }
        return contents;
    }
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        ::close(fd);
        contents.state = State::unreadable;
        contents.bytes = "not a regular file";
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

StoreFile::Lock StoreFile::lock() const {
    if (file_.empty() || !makeFolder()) return Lock();
    const std::string lockPath = file_.string() + ".lock";
    const int fd = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) {
        report("cannot open its lock file: " + errorText(errno));
        return Lock();
    }
    while (::flock(fd, LOCK_EX) != 0) {
        if (errno == EINTR) continue;
        report("cannot lock it: " + errorText(errno));
        ::close(fd);
        return Lock();
    }
    return Lock(fd);
}

bool StoreFile::replace(std::string_view bytes) const {
    if (file_.empty()) {
        report("no storage folder is known (set the storage directory, XDG_DATA_HOME or HOME); kept in memory only");
        return false;
    }
    if (!makeFolder()) return false;
    std::string temporary = file_.string() + ".XXXXXX";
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

std::string encodeStoreRecords(const std::vector<std::string>& fieldNames, const std::vector<StoreRecord>& records) {
    auto list = nlohmann::json::array();
    for (const auto& record : records) {
        auto object = nlohmann::json::object();
        for (std::size_t i = 0; i < fieldNames.size() && i < record.size(); ++i) {
            object[fieldNames[i]] = encodeText(record[i]);
        }
        list.push_back(std::move(object));
    }
    nlohmann::json document{{"version", kFormatVersion}, {"records", std::move(list)}};
    return document.dump(1, '\t') + "\n";
}

std::optional<std::vector<StoreRecord>> StoreFile::readRecords(const std::vector<std::string>& fieldNames,
                                                              std::string_view consequence, bool reportMissing) const {
    auto contents = read();
    switch (contents.state) {
        case State::missing:
            if (reportMissing) report("not found; starting empty");
            return std::vector<StoreRecord>{};
        case State::unreadable:
            report(contents.bytes + "; " + std::string(consequence));
            return std::nullopt;
        case State::present:
            break;
    }
    std::string problem;
    auto records = decodeStoreRecords(contents.bytes, fieldNames, &problem);
    if (!records) report("corrupt (" + problem + "); " + std::string(consequence));
    return records;
}

std::optional<std::vector<StoreRecord>> decodeStoreRecords(std::string_view bytes,
                                                           const std::vector<std::string>& fieldNames,
                                                           std::string* problem) {
    auto fail = [&](const char* reason) -> std::optional<std::vector<StoreRecord>> {
        if (problem != nullptr) *problem = reason;
        return std::nullopt;
    };
    // No exceptions: the parser's messages quote the input, which may hold secrets.
    const auto document = nlohmann::json::parse(bytes.begin(), bytes.end(), nullptr, false);
    if (document.is_discarded()) return fail("not valid JSON");
    if (!document.is_object()) return fail("not a store document");
    const auto version = document.find("version");
    if (version == document.end() || !version->is_number_integer() || version->get<std::int64_t>() != kFormatVersion) {
        return fail("unknown format version");
    }
    const auto list = document.find("records");
    if (list == document.end() || !list->is_array()) return fail("no list of records");
    std::vector<StoreRecord> records;
    records.reserve(list->size());
    for (const auto& object : *list) {
        if (!object.is_object()) return fail("a record is not an object");
        StoreRecord record;
        record.reserve(fieldNames.size());
        for (const auto& name : fieldNames) {
            const auto field = object.find(name);
            if (field == object.end()) return fail("a record lacks a field");
            auto text = decodeText(*field);
            if (!text) return fail("a record has a field that is not text");
            record.push_back(std::move(*text));
        }
        records.push_back(std::move(record));
    }
    return records;
}

}  // namespace velkora::platform
