#pragma once

#include "platform/Error.hpp"

#include <string>

namespace velkora::platform {

/// A transfer that involves files failed on the file side: a downloaded body could not be
/// stored, placed or read back, or a form could not be assembled from its parts.
class FileTransferError final : public ErrorValue {
public:
    static constexpr const char* domain = "VelkoraPlatform.FileTransferError";

    enum Kind {
        cannotCreateDirectory = 1,  ///< a folder on the way to the destination cannot be made
        cannotWriteFile = 2,        ///< a body or a form cannot be written to disk
        cannotMoveFile = 3,         ///< the stored body cannot be put at its destination
        cannotReadFile = 4,         ///< a stored body or a file of a form cannot be read
        multipartEncodingFailed = 5,  ///< a form cannot be built from what was put into it
    };

    /// `path` is the file concerned (may be empty); `reason` says what went wrong.
    FileTransferError(Kind kind, std::string path, std::string reason)
        : kind_(kind), path_(std::move(path)), reason_(std::move(reason)) {}

    /// The same, with the system's text for `errnoValue` as the reason.
    static FileTransferError fromErrno(Kind kind, std::string path, int errnoValue);

    Kind kind() const noexcept { return kind_; }
    const std::string& path() const noexcept { return path_; }
    const std::string& reason() const noexcept { return reason_; }
    NSError bridged() const override;

private:
    Kind kind_;
    std::string path_;
    std::string reason_;
};

}  // namespace velkora::platform
