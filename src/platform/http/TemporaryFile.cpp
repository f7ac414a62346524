/*
 * Makes a new, uniquely named file in a folder by trying random names with exclusive creation,
 * writes to it through its descriptor, and removes it when the object is destroyed unless keep()
 * was called. close() may come before destruction; the destructor then only removes the file.
 */
#include "platform/http/TemporaryFile.hpp"

#include "platform/Random.hpp"
#include "platform/http/FileTransferError.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace velkora::platform {

namespace {

// Only a name that already exists leads to another try, so at most 64 names are tried.
constexpr int kNameAttempts = 64;

std::string randomLetters() {
    static constexpr char kAlphabet[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    std::string letters;
    // sizeof counts the 36 letters and the terminating null (37), so the bound passed is 35, the
    // index of the last letter.
    for (int i = 0; i < 12; ++i) letters += kAlphabet[randomInteger(0, sizeof kAlphabet - 2)];
    return letters;
}

}  // namespace

std::unique_ptr<TemporaryFile> TemporaryFile::create(const std::filesystem::path& folder, std::string_view prefix,
                                                     std::optional<Error>& error) {
    // An empty folder means the current directory.
    const auto directory = folder.empty() ? std::filesystem::path(".") : folder;
    int cause = EEXIST;
    for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
        auto path = directory / (std::string(prefix) + randomLetters());
        // 0666 less the process's umask, as any file the app writes.
        const int descriptor = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (descriptor >= 0) return std::make_unique<TemporaryFile>(Passkey(), descriptor, std::move(path));
        cause = errno;
        // Any other error, such as a missing folder or no permission, would recur for every name,
        // so the loop stops.
        if (cause != EEXIST) break;
    }
    // After 64 name collisions the error carries EEXIST.
    error = FileTransferError::fromErrno(FileTransferError::cannotWriteFile, directory.string(), cause);
    return nullptr;
}

TemporaryFile::TemporaryFile(Passkey, int descriptor, std::filesystem::path path)
    : descriptor_(descriptor), path_(std::move(path)) {}

TemporaryFile::~TemporaryFile() {
    if (descriptor_ >= 0) ::close(descriptor_);
    if (!kept_) ::unlink(path_.c_str());
}

std::optional<Error> TemporaryFile::write(const std::uint8_t* bytes, std::size_t count) {
    if (descriptor_ < 0) {
        return FileTransferError(FileTransferError::cannotWriteFile, path_.string(), "the file is closed");
    }
    // A write may take fewer bytes than asked, so the loop goes on from where it stopped, and
    // retries on EINTR.
    while (count > 0) {
        const ssize_t written = ::write(descriptor_, bytes, count);
        if (written < 0) {
            if (errno == EINTR) continue;
            return FileTransferError::fromErrno(FileTransferError::cannotWriteFile, path_.string(), errno);
        }
        bytes += written;
        count -= static_cast<std::size_t>(written);
    }
    return std::nullopt;
}

std::optional<Error> TemporaryFile::close() {
    if (descriptor_ < 0) return std::nullopt;
    const int descriptor = descriptor_;
    // Marked closed before the call, so a later write reports a closed file and close() is not
    // attempted twice.
    descriptor_ = -1;
    // A full disk may only show when the file is closed.
    if (::close(descriptor) != 0 && errno != EINTR) {
        return FileTransferError::fromErrno(FileTransferError::cannotWriteFile, path_.string(), errno);
    }
    return std::nullopt;
}

std::filesystem::path systemTemporaryDirectory() {
    std::error_code error;
    auto directory = std::filesystem::temp_directory_path(error);
    // Falls back to /tmp when no temporary folder can be found.
    return error ? std::filesystem::path("/tmp") : directory;
}

}  // namespace velkora::platform
