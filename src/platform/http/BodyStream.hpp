#pragma once

#include "platform/Error.hpp"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>

namespace velkora::platform {

/// A request body read in chunks while it is sent, so that it never has to be held in
/// memory. Its size is known before sending. The transfer engine reads it on the network
/// thread and rewinds it when a redirect sends the body again to the new location.
class BodyStream {
public:
    virtual ~BodyStream() = default;

    /// The number of bytes the body has; announced as the request's content length.
    virtual std::uint64_t size() const = 0;
    /// Copies the next bytes, at most `capacity`, into `into`; 0 once all `size()` bytes were
    /// read. None when the body cannot deliver them; error() tells why. Called inside a transport
    /// step, which exit waits for: must not block (no pipes, no waits on other threads).
    virtual std::optional<std::size_t> read(std::uint8_t* into, std::size_t capacity) = 0;
    /// Continues reading at `offset`; false when that is not possible. Inside a transport step,
    /// like read(): must not block.
    virtual bool seek(std::uint64_t offset) = 0;
    /// Why the body could not be read, once a read failed.
    virtual std::optional<Error> error() const = 0;
};

/// A body read from a file. The size is the file's size when the stream is opened; a file
/// that shrinks while it is sent ends the transfer with an error, bytes added to it are not
/// sent.
class FileBodyStream final : public BodyStream {
public:
    /// The stream of `file`, or the error that keeps it from being opened.
    static std::shared_ptr<FileBodyStream> open(const std::filesystem::path& file, std::optional<Error>& error);

    ~FileBodyStream() override;
    FileBodyStream(const FileBodyStream&) = delete;
    FileBodyStream& operator=(const FileBodyStream&) = delete;

    std::uint64_t size() const override { return size_; }
    std::optional<std::size_t> read(std::uint8_t* into, std::size_t capacity) override;
    bool seek(std::uint64_t offset) override;
    std::optional<Error> error() const override;

    struct Passkey {
        explicit Passkey() = default;
    };
    FileBodyStream(Passkey, int descriptor, std::uint64_t size, std::filesystem::path file);

private:
    const int descriptor_;
    const std::uint64_t size_;
    const std::filesystem::path file_;
    mutable std::mutex mutex_;
    std::uint64_t offset_ = 0;   // guarded by mutex_
    std::optional<Error> error_;  // guarded by mutex_
};

}  // namespace velkora::platform
