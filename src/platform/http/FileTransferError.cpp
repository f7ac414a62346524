/*
 * Turns file-side transfer failures into text. fromErrno builds one from a system error number,
 * and bridged renders one as an NSError in this error's domain, with the kind's number as its
 * code.
 */
#include "platform/http/FileTransferError.hpp"

#include <cstring>

namespace velkora::platform {

FileTransferError FileTransferError::fromErrno(Kind kind, std::string path, int errnoValue) {
    // Zero-filled, so the buffer holds a terminated text even if nothing is written into it.
    char buffer[256] = {};
    // The GNU variant may return a static text instead of filling the buffer.
    const char* text = ::strerror_r(errnoValue, buffer, sizeof buffer);
    return FileTransferError(kind, std::move(path), text ? text : "unknown system error");
}

NSError FileTransferError::bridged() const {
    std::string what;
    switch (kind_) {
        case cannotCreateDirectory:
            what = "A folder for the file could not be created";
            break;
        case cannotWriteFile:
            what = "The file could not be written";
            break;
        case cannotMoveFile:
            what = "The file could not be moved to its destination";
            break;
        case cannotReadFile:
            what = "The file could not be read";
            break;
        case multipartEncodingFailed:
            what = "The multipart form could not be encoded";
            break;
    }
    // The message joins the kind's sentence, the reason and a full stop: cannotMoveFile with "a
    // folder is at the destination" gives "The file could not be moved to its destination: a
    // folder is at the destination."
    std::map<std::string, std::string> userInfo{{NSLocalizedDescriptionKey, what + ": " + reason_ + "."}};
    // The path entry is left out when no file was named.
    if (!path_.empty()) userInfo.emplace("NSFilePath", path_);
    return NSError(domain, kind_, std::move(userInfo));
}

}  // namespace velkora::platform
