/*
 * An upload request takes its body from the URL request's bytes or from a body stream, and gathers
 * the reply body in a DataOutcome. Each completion added through response or takeResponse is
 * delivered from that outcome. Incoming data passes through the overridden hooks: willReceive
 * reserves space, didReceive appends each chunk, and didFinish removes the temporary file, chooses
 * the error and settles the outcome. The temporary file is unlinked either when the transfer ends
 * or in the destructor, whichever runs first.
 */
#include "platform/http/UploadRequest.hpp"

#include "platform/dispatch/DispatchQueue.hpp"
#include "platform/http/BodyStream.hpp"

#include <unistd.h>

namespace velkora::platform {

UploadRequest::UploadRequest(Passkey, std::shared_ptr<const URLRequest> urlRequest, TransferOptions options,
                             std::shared_ptr<BodyStream> stream, std::optional<std::filesystem::path> temporaryFile)
    : Request(std::move(urlRequest), std::move(options)),
      stream_(std::move(stream)),
      temporaryFile_(std::move(temporaryFile)) {}

UploadRequest::~UploadRequest() { removeTemporaryFile(); }

std::shared_ptr<UploadRequest> UploadRequest::make(std::shared_ptr<const URLRequest> urlRequest,
                                                   TransferOptions options, std::shared_ptr<BodyStream> stream,
                                                   std::optional<std::filesystem::path> temporaryFile) {
    return std::make_shared<UploadRequest>(Passkey(), std::move(urlRequest), std::move(options), std::move(stream),
                                           std::move(temporaryFile));
}

// The request gets default options and is finished at once through failWithoutTransfer, so a
// completion added afterwards still receives `error`.
std::shared_ptr<UploadRequest> UploadRequest::failed(std::shared_ptr<const URLRequest> urlRequest, Error error) {
    auto request = make(std::move(urlRequest), TransferOptions{});
    request->failWithoutTransfer(std::move(error));
    return request;
}

void UploadRequest::response(std::shared_ptr<DispatchQueue> queue, Completion completion) {
    data_.whenDelivered(std::move(queue), std::move(completion));
}

void UploadRequest::takeResponse(std::shared_ptr<DispatchQueue> queue, DataOutcome::TakingCompletion completion) {
    data_.takeWhenDelivered(std::move(queue), std::move(completion));
}

std::shared_ptr<const DataResponse> UploadRequest::result() const { return data_.get(); }

// A stream's size takes precedence over httpBody. With neither a stream nor a body, or with no URL
// request, the size is 0.
std::uint64_t UploadRequest::bodySize() const {
    if (stream_) return stream_->size();
    const auto& request = urlRequest();
    return request && request->httpBody ? request->httpBody->size() : 0;
}

void UploadRequest::removeTemporaryFile() {
    std::optional<std::filesystem::path> file;
    {
        std::lock_guard lock(mutex_);
        // The swap under the lock leaves temporaryFile_ empty. When didFinish has already removed
        // the file, the destructor's call finds nothing to unlink.
        file.swap(temporaryFile_);
    }
    // The stream keeps its descriptor open; removing the name is enough.
    if (file) ::unlink(file->c_str());
}

bool UploadRequest::didReceive(const std::uint8_t* bytes, std::size_t count) {
    data_.append(bytes, count);
    return true;
}

void UploadRequest::didFinish(std::shared_ptr<const HTTPURLResponse> response, std::optional<Error> error) {
    // The file is unlinked before the outcome is settled.
    removeTemporaryFile();
    // A body that could not be read is what stopped the transfer, unless the caller cancelled.
    if (stream_ && !isCancelled()) {
        if (auto streamError = stream_->error()) error = std::move(streamError);
    }
    data_.settle(urlRequest(), std::move(response), std::move(error));
}

void UploadRequest::addCompletionInfo(NotificationUserInfo& userInfo) const { data_.addCompletionInfo(userInfo); }

void UploadRequest::deliver() { data_.deliver(); }

}  // namespace velkora::platform
