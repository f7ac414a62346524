/*
 * Writes a reply body to a staging file as it arrives and, once the transfer ends, moves that file
 * to where the destination rule says. The transport drives it on the network thread.
 * didReceiveResponse keeps the response. The first didReceive asks the rule and opens the staging
 * file beside the destination, and later calls append to it. didFinish closes the file, asks the
 * rule again, places the file and fills the prepared outcome. A file-side failure is kept in
 * fileError_ and refuses further writes. response and responseData hand the outcome to callers on
 * their queue, and responseData also reads the placed file back.
 */
#include "platform/http/DownloadRequest.hpp"

#include "platform/dispatch/DispatchQueue.hpp"
#include "platform/http/FileTransferError.hpp"
#include "platform/http/TemporaryFile.hpp"
#include "platform/http/URLError.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <new>
#include <system_error>

namespace velkora::platform {

namespace {

namespace fs = std::filesystem;

// The system's text for the error code, used as the reason of a FileTransferError.
std::string errorText(const std::system_error& error) { return error.code().message(); }

// Makes the folder that will hold `file`, when asked to and when it is missing.
std::optional<Error> prepareFolder(const fs::path& file, bool createIntermediateDirectories) {
    const auto folder = file.parent_path();
    // A bare file name has no folder part; it goes in the current folder, which needs no
    // preparing.
    if (folder.empty()) return std::nullopt;
    std::error_code code;
    // An existing folder is accepted whatever the option says; the option only matters when the
    // folder is missing.
    if (fs::is_directory(folder, code)) return std::nullopt;
    if (!createIntermediateDirectories) {
        return FileTransferError(FileTransferError::cannotWriteFile, folder.string(), "the folder does not exist");
    }
    fs::create_directories(folder, code);
    // Success is confirmed by looking again. The reason is the system text when there was an error
    // code, else "not a folder".
    if (code || !fs::is_directory(folder, code)) {
        return FileTransferError(FileTransferError::cannotCreateDirectory, folder.string(),
                                 code ? code.message() : "not a folder");
    }
    return std::nullopt;
}

// Appends the whole file to `into` and retries reads interrupted by a signal; a read of zero bytes
// means end of file.
std::optional<Error> readWhole(const fs::path& file, Data& into) {
    const int descriptor = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (descriptor < 0) return FileTransferError::fromErrno(FileTransferError::cannotReadFile, file.string(), errno);
    struct stat status {};
    // The size only serves to reserve memory once. A failed fstat or an empty file skips it, and
    // reading still runs to end of file.
    if (::fstat(descriptor, &status) == 0 && status.st_size > 0) into.reserve(static_cast<std::size_t>(status.st_size));
    std::uint8_t buffer[64 * 1024];
    for (;;) {
        const ssize_t count = ::read(descriptor, buffer, sizeof buffer);
        if (count > 0) {
            into.insert(into.end(), buffer, buffer + count);
            continue;
        }
        if (count < 0 && errno == EINTR) continue;
        // errno is taken before close(), which could change it, so a read error reports its own
        // cause.
        const int cause = errno;
        ::close(descriptor);
        if (count < 0) return FileTransferError::fromErrno(FileTransferError::cannotReadFile, file.string(), cause);
        return std::nullopt;
    }
}

}  // namespace

// An empty temporaryDirectory falls back to the system's temporary folder, which is also what
// downloads made by failed() get.
DownloadRequest::DownloadRequest(Passkey, std::shared_ptr<const URLRequest> urlRequest, TransferOptions options,
                                 DownloadDestinationRule destination, std::filesystem::path temporaryDirectory)
    : Request(std::move(urlRequest), std::move(options)),
      destination_(std::move(destination)),
      temporaryDirectory_(temporaryDirectory.empty() ? systemTemporaryDirectory() : std::move(temporaryDirectory)),
      prepared_(std::make_shared<DownloadResponse>()) {}

DownloadRequest::~DownloadRequest() = default;

std::shared_ptr<DownloadRequest> DownloadRequest::make(std::shared_ptr<const URLRequest> urlRequest,
                                                       TransferOptions options, DownloadDestinationRule destination,
                                                       std::filesystem::path temporaryDirectory) {
    return std::make_shared<DownloadRequest>(Passkey(), std::move(urlRequest), std::move(options),
                                             std::move(destination), std::move(temporaryDirectory));
}

std::shared_ptr<DownloadRequest> DownloadRequest::failed(std::shared_ptr<const URLRequest> urlRequest, Error error) {
    // With no rule and no temporary folder of its own, the request is never transferred; it is
    // only finished with `error` at once.
    auto request = make(std::move(urlRequest), TransferOptions{}, nullptr, {});
    request->failWithoutTransfer(std::move(error));
    return request;
}

void DownloadRequest::response(std::shared_ptr<DispatchQueue> queue, Completion completion) {
    outcome_.whenDelivered(std::move(queue), std::move(completion));
}

void DownloadRequest::responseData(std::shared_ptr<DispatchQueue> queue, Completion completion) {
    // A null completion registers nothing, so the file is never read.
    if (!completion) return;
    // Read on the caller's queue, never on the network thread.
    response(std::move(queue), [completion = std::move(completion)](const DownloadResponse& outcome) {
        DownloadResponse withData;
        try {
            // Copying the outcome and reading the body both allocate and either may throw, hence
            // one try around both.
            withData = outcome;
            // Only a successful download has a file; an outcome with an error passes through
            // unread.
            if (!withData.error && withData.fileURL) {
                Data data;
                if (auto error = readWhole(*withData.fileURL, data)) {
                    withData.error = std::move(error);
                } else {
                    withData.data = std::move(data);
                }
            }
        } catch (...) {
            // No memory for the copy or the body: the completion still hears, with that error.
            withData = DownloadResponse{};
            // The fresh outcome keeps only the request, so the caller can still tell which
            // download failed.
            withData.request = outcome.request;
            withData.error = urlErrorWithoutMemory();
        }
        completion(withData);
    });
}

std::shared_ptr<const DownloadResponse> DownloadRequest::result() const { return outcome_.get(); }

std::optional<DownloadDestination> DownloadRequest::askDestination(const HTTPURLResponse& response) {
    if (!destination_) return DownloadDestination{};  // stays in the temporary folder
    try {
        auto destination = destination_(response);
        // A rule that names no file is refused at both askings, so only the rule-less case yields
        // an empty fileURL.
        if (destination.fileURL.empty() || !destination.fileURL.has_filename()) {
            fileError_ = FileTransferError(FileTransferError::cannotMoveFile, destination.fileURL.string(),
                                           "the destination does not name a file");
            return std::nullopt;
        }
        return destination;
    } catch (const std::bad_alloc&) {
        throw;  // the transfer ends as out of memory, not as a rule that failed
    } catch (const std::exception& e) {
        fileError_ = FileTransferError(FileTransferError::cannotMoveFile, "", e.what());
    } catch (...) {
        fileError_ = FileTransferError(FileTransferError::cannotMoveFile, "", "the destination rule failed");
    }
    return std::nullopt;
}

bool DownloadRequest::openStagingFile(const HTTPURLResponse& response) {
    auto destination = askDestination(response);
    if (!destination) return false;
    // Without a rule the body is staged in the temporary folder under "velkora-download-". With
    // one it goes beside the destination, so the final rename stays within one folder: /data/a.zip
    // is staged in /data with the prefix ".a.zip.download-".
    fs::path folder = temporaryDirectory_;
    std::string prefix = "velkora-download-";
    if (!destination->fileURL.empty()) {
        // The destination folder is made at the first chunk, because the staging file must live in
        // it.
        if (auto error = prepareFolder(destination->fileURL, destination->options.createIntermediateDirectories)) {
            fileError_ = std::move(error);
            return false;
        }
        folder = destination->fileURL.parent_path();
        // Appended to ".", not "." + name: GCC 12 warns falsely (-Wrestrict) on that once inlined.
        prefix = std::string(".").append(destination->fileURL.filename().string()).append(".download-");
    }
    std::optional<Error> error;
    staging_ = TemporaryFile::create(folder, prefix, error);
    // TemporaryFile::create reports failure by a null result, with the reason in `error`.
    if (!staging_) fileError_ = std::move(error);
    return staging_ != nullptr;
}

std::optional<Error> DownloadRequest::place(const DownloadDestination& destination) {
    const fs::path& source = staging_->path();
    const fs::path& target = destination.fileURL;
    // An empty target, or the staging path itself, means the body stays where it was written;
    // keep() stops the staging file from going with staging_.
    if (target.empty() || target == source) {
        staging_->keep();
        return std::nullopt;
    }
    // The folder is checked again because the second answer of the rule may name a different
    // place.
    if (auto error = prepareFolder(target, destination.options.createIntermediateDirectories)) return error;
    std::error_code code;
    // A folder at the target is refused whatever removePreviousFile says.
    if (fs::is_directory(target, code)) {
        return FileTransferError(FileTransferError::cannotMoveFile, target.string(), "a folder is at the destination");
    }
    if (!destination.options.removePreviousFile) {
        // A hard link fails when the name is taken, so a file that appears meanwhile is kept.
        if (::link(source.c_str(), target.c_str()) == 0) {
            ::unlink(source.c_str());
            staging_->keep();
            return std::nullopt;
        }
        if (errno == EEXIST) {
            return FileTransferError(FileTransferError::cannotMoveFile, target.string(),
                                     "a file is already at the destination");
        }
        // When linking fails for another reason, a name that already exists is still refused;
        // otherwise the rename below does the move.
        if (fs::exists(fs::symlink_status(target, code))) {
            return FileTransferError(FileTransferError::cannotMoveFile, target.string(),
                                     "a file is already at the destination");
        }
    }
    // rename() replaces the old file in one step: readers see the old file or the new one.
    if (::rename(source.c_str(), target.c_str()) == 0) {
        staging_->keep();
        return std::nullopt;
    }
    // EXDEV means source and target lie on different file systems, where rename cannot move the
    // file. Every other failure ends here with the system's reason.
    if (errno != EXDEV) return FileTransferError::fromErrno(FileTransferError::cannotMoveFile, target.string(), errno);

    // The destination moved to another file system while the body arrived: copy it beside
    // the destination first, so the replacement is still a single rename.
    std::optional<Error> error;
    auto copy = TemporaryFile::create(target.parent_path(),
                                      std::string(".").append(target.filename().string()).append(".download-"), error);
    if (!copy) return error;
    // The copy's own descriptor is closed first; copy_file then overwrites that empty file by
    // path.
    if (auto closed = copy->close()) return closed;
    try {
        fs::copy_file(source, copy->path(), fs::copy_options::overwrite_existing);
    } catch (const std::system_error& e) {
        return FileTransferError(FileTransferError::cannotMoveFile, target.string(), errorText(e));
    }
    // The target is replaced only after the full copy, so a failed copy leaves the destination as
    // it was.
    if (::rename(copy->path().c_str(), target.c_str()) != 0) {
        return FileTransferError::fromErrno(FileTransferError::cannotMoveFile, target.string(), errno);
    }
    copy->keep();
    return std::nullopt;  // the staging file goes with staging_
}

// The response is only remembered here. The staging file opens with the first body bytes, so a
// reply without a body opens nothing until didFinish.
void DownloadRequest::didReceiveResponse(const std::shared_ptr<const HTTPURLResponse>& response) {
    announced_ = response;
}

bool DownloadRequest::didReceive(const std::uint8_t* bytes, std::size_t count) {
    // A file-side failure is sticky: every later chunk is refused at once.
    if (fileError_) return false;
    if (!staging_) {
        // The first chunk opens the staging file from the announced response. Body bytes with no
        // response before them fail the download.
        if (!announced_ || !openStagingFile(*announced_)) {
            // A failure inside openStagingFile has already recorded a more exact reason, which is
            // kept.
            if (!fileError_) {
                fileError_ = FileTransferError(FileTransferError::cannotWriteFile, "", "no response for the body");
            }
            return false;
        }
    }
    if (auto error = staging_->write(bytes, count)) {
        fileError_ = std::move(error);
        return false;
    }
    return true;
}

void DownloadRequest::didFinish(std::shared_ptr<const HTTPURLResponse> response, std::optional<Error> error) {
    // Filled in place: when this throws, it is called again with the out-of-memory error, and
    // that call allocates nothing.
    if (!prepared_) return;
    // prepared_ is moved into outcome_ at the end. A call after a completed one therefore finds it
    // null and returns, while a call after a throw finds it still set and fills it again.
    auto& outcome = prepared_;
    // Reset first, because an earlier call that threw may already have set it.
    outcome->fileURL.reset();
    outcome->request = urlRequest();
    // The file side's own failure is what stopped the transfer, unless the caller cancelled.
    if (fileError_ && !isCancelled()) error = fileError_;
    if (!error && response) {
        // A reply without a body still makes a file, an empty one.
        if (!staging_ && !openStagingFile(*response)) error = fileError_;
        // A failed close makes the outcome that error, and the file is not placed.
        if (!error) error = staging_->close();
        if (!error) {
            // The rule is asked a second time, now that the body is complete. Its answer may
            // differ from the first, and place moves the file to the new one.
            if (auto destination = askDestination(*response)) {
                // Only the rule-less case gets here with an empty fileURL; the staging file in the
                // temporary folder then becomes the result and stays where it is.
                if (destination->fileURL.empty()) destination->fileURL = staging_->path();
                error = place(*destination);
                if (!error) outcome->fileURL = destination->fileURL;
            } else {
                // A rule that throws or names no file at the end fails the download with the
                // reason askDestination recorded.
                error = fileError_;
            }
        }
    } else if (!error) {
        // No error and no response means the transport finished without HTTP headers.
        error = URLError(URLError::badServerResponse, urlRequest() ? urlRequest()->url.absoluteString() : "",
                         "no HTTP response");
    }
    staging_.reset();  // removes what was written unless it was placed
    announced_ = nullptr;
    outcome->response = std::move(response);
    outcome->error = std::move(error);
    // Sets the outcome without delivering it; deliver() hands it to the waiting completions.
    outcome_.set(std::move(prepared_));
}

void DownloadRequest::deliver() { outcome_.deliver(); }

}  // namespace velkora::platform
