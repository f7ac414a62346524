/*
 * FileBodyStream sends a file's bytes as a request body, reading them in chunks at an offset it
 * tracks itself. open() opens the file read-only, rejects anything that is not a regular file, and
 * fixes the body's size from the file's size at that moment. read() and seek() share the offset
 * under one mutex. The first read failure is kept, so every later read returns none and error()
 * reports it.
 */
#include "platform/http/BodyStream.hpp"

#include "platform/http/FileTransferError.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace velkora::platform {

std::shared_ptr<FileBodyStream> FileBodyStream::open(const std::filesystem::path& file, std::optional<Error>& error) {
    // Non-blocking, so that a named pipe given as the file cannot hang the caller.
    const int descriptor = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (descriptor < 0) {
        error = FileTransferError::fromErrno(FileTransferError::cannotReadFile, file.string(), errno);
        return nullptr;
    }
    struct stat status {};
    if (::fstat(descriptor, &status) != 0) {
        error = FileTransferError::fromErrno(FileTransferError::cannotReadFile, file.string(), errno);
        ::close(descriptor);
        return nullptr;
    }
    // Directories, pipes and devices are refused after the descriptor is closed, so no descriptor
    // leaks on this path.
    if (!S_ISREG(status.st_mode)) {
        ::close(descriptor);
        error = FileTransferError(FileTransferError::cannotReadFile, file.string(), "not a regular file");
        return nullptr;
    }
    return std::make_shared<FileBodyStream>(Passkey(), descriptor, static_cast<std::uint64_t>(status.st_size), file);
}

FileBodyStream::FileBodyStream(Passkey, int descriptor, std::uint64_t size, std::filesystem::path file)
    : descriptor_(descriptor), size_(size), file_(std::move(file)) {}

// The stream owns the descriptor from open() on.
FileBodyStream::~FileBodyStream() { ::close(descriptor_); }

std::optional<std::size_t> FileBodyStream::read(std::uint8_t* into, std::size_t capacity) {
    std::lock_guard lock(mutex_);
    if (error_) return std::nullopt;
    // Example: size 10, offset 4, capacity 100 gives left 6 and wanted 6.
    const std::uint64_t left = size_ - std::min(offset_, size_);
    const auto wanted = static_cast<std::size_t>(std::min<std::uint64_t>(left, capacity));
    if (wanted == 0) return 0;
    for (;;) {
        // pread at offset_ leaves the descriptor's own position unused, so seek() only has to set
        // offset_.
        const ssize_t count = ::pread(descriptor_, into, wanted, static_cast<off_t>(offset_));
        if (count > 0) {
            offset_ += static_cast<std::uint64_t>(count);
            return static_cast<std::size_t>(count);
        }
        if (count < 0 && errno == EINTR) continue;
        // Zero bytes before the fixed size was reached means the file shrank.
        error_ = count == 0 ? Error(FileTransferError(FileTransferError::cannotReadFile, file_.string(),
                                                      "the file became shorter while it was sent"))
                            : Error(FileTransferError::fromErrno(FileTransferError::cannotReadFile, file_.string(), errno));
        return std::nullopt;
    }
}

bool FileBodyStream::seek(std::uint64_t offset) {
    std::lock_guard lock(mutex_);
    // An offset equal to the size is allowed; the next read then returns 0.
    if (offset > size_) return false;
    offset_ = offset;
    return true;
}

std::optional<Error> FileBodyStream::error() const {
    std::lock_guard lock(mutex_);
    return error_;
}

}  // namespace velkora::platform
