/*
 * Runs a multipart upload in two stages: the form is built and encoded on a dedicated queue, and
 * then an UploadRequest is made from the encoded body and resumed if requested. start queues
 * encode and allocates the completion item in advance, so the result can reach the caller's queue
 * without allocating. Small forms are encoded into the request body in memory; larger ones go to a
 * temporary file that a FileBodyStream sends. A cancelled flag and the request pointer, both
 * guarded by mutex_, let cancel stop the encoding between chunks or cancel the request once it
 * exists.
 */
#include "platform/http/MultipartUpload.hpp"

#include "platform/dispatch/DispatchQueue.hpp"
#include "platform/dispatch/WorkItem.hpp"
#include "platform/http/BodyStream.hpp"
#include "platform/http/FileTransferError.hpp"
#include "platform/http/MultipartFormData.hpp"
#include "platform/http/TemporaryFile.hpp"
#include "platform/http/URLError.hpp"
#include "platform/http/UploadRequest.hpp"

#include <unistd.h>

#include <exception>
#include <new>
#include <utility>

namespace velkora::platform {

namespace {

// Forms are encoded one at a time, off the caller's thread and off the network thread.
const std::shared_ptr<DispatchQueue>& encodingQueue() {
    // The queue is heap-allocated and never freed, so no static destructor tears it down while
    // encodings may still be queued.
    static auto* queue = new std::shared_ptr<DispatchQueue>(
        std::make_shared<DispatchQueue>("com.quendix.http.multipart-encoding"));  // never destroyed
    return *queue;
}

// The encoding completion with the result it is handed, made when the upload starts: handing
// the result on then needs no memory, so the completion hears also when the encoding ran out.
using EncodingReport = CompletionItem<MultipartEncodingResult, MultipartUpload::EncodingCompletion>;

}  // namespace

std::shared_ptr<MultipartUpload> MultipartUpload::start(Job job) {
    auto upload = std::make_shared<MultipartUpload>(Passkey());
    if (!job.queue) job.queue = DispatchQueue::main();
    // Held until queued; freed with the encoding's work if that never runs.
    std::shared_ptr<EncodingReport*> report(new EncodingReport*(nullptr), [](EncodingReport** held) {
        // Runs when the last copy of report goes away: an item that was never taken is discarded
        // instead of queued.
        if (*held != nullptr) (*held)->discard();
        delete held;
    });
    // Without an encoding completion the pointer stays null and the result is dropped.
    if (job.encodingCompletion) *report = new EncodingReport(job.queue, std::move(job.encodingCompletion));
    // The closure holds upload, so the upload object lives at least until its encoding ends.
    encodingQueue()->async([upload, job = std::move(job), report]() mutable {
        MultipartEncodingResult result;
        try {
            result = upload->encode(job);
        } catch (...) {
            result = MultipartEncodingResult{};
            result.error = urlErrorWithoutMemory();
        }
        // exchange takes the item out, so the deleter of report finds null and does not discard
        // it.
        if (EncodingReport* item = std::exchange(*report, nullptr)) {
            item->value = std::move(result);
            item->queue->async(*item);  // allocates nothing
        }
    });
    return upload;
}

void MultipartUpload::cancel() {
    std::shared_ptr<UploadRequest> request;
    {
        std::lock_guard lock(mutex_);
        // A second cancel returns here, so this path cancels the request at most once.
        if (cancelled_) return;
        cancelled_ = true;
        request = request_;
    }
    // The request is cancelled after the lock has been released.
    if (request) request->cancel();
}

bool MultipartUpload::isCancelled() const {
    std::lock_guard lock(mutex_);
    return cancelled_;
}

std::shared_ptr<UploadRequest> MultipartUpload::uploadRequest() const {
    std::lock_guard lock(mutex_);
    return request_;
}

MultipartEncodingResult MultipartUpload::encode(Job& job) {
    MultipartEncodingResult result;
    if (!job.urlRequest) {
        result.error = job.failure.value_or(Error(URLError(URLError::badURL)));
        return result;
    }
    // Built once, up front, for every cancellation exit below.
    const Error cancelled = URLError(URLError::cancelled, job.urlRequest->url.absoluteString());
    if (isCancelled()) {
        result.error = cancelled;
        return result;
    }

    MultipartFormData form;
    try {
        if (job.multipartFormData) job.multipartFormData(form);
    } catch (const std::bad_alloc&) {
        throw;  // the upload fails as out of memory, not as a form that could not be filled
    } catch (const std::exception& e) {
        result.error = FileTransferError(FileTransferError::multipartEncodingFailed, "", e.what());
        return result;
    } catch (...) {
        result.error = FileTransferError(FileTransferError::multipartEncodingFailed, "", "the form could not be filled");
        return result;
    }
    if (form.error()) {
        result.error = *form.error();
        return result;
    }
    // The header can be set before encoding because the form's boundary is already fixed.
    job.urlRequest->headers.set("Content-Type", form.contentType());

    const auto stop = [this] { return isCancelled(); };
    bool stopped = false;
    std::shared_ptr<BodyStream> stream;
    std::optional<std::filesystem::path> temporaryFile;
    // With the Job default threshold of 0 no length is smaller, so every form goes to a temporary
    // file; only a positive threshold keeps forms in memory.
    if (form.contentLength() < job.usingThreshold) {
        Data body;
        // A stop leaves a partial body and no error; no request is then made, because stopped is
        // checked under the lock below.
        if (auto error = form.encode(body, stop, &stopped)) {
            result.error = std::move(error);
            return result;
        }
        job.urlRequest->httpBody = std::move(body);
    } else {
        std::optional<Error> error;
        auto file = TemporaryFile::create(job.temporaryDirectory, "velkora-multipart-", error);
        if (!file) {
            result.error = std::move(error);
            return result;
        }
        error = form.encodeInto([&file](const std::uint8_t* bytes, std::size_t count) { return file->write(bytes, count); },
                                stop, &stopped);
        // After a stop, closing the file and reopening it for reading are skipped; the lock
        // section below handles the stop.
        if (!error && !stopped) error = file->close();
        if (!error && !stopped) stream = FileBodyStream::open(file->path(), error);
        if (error) {
            result.error = std::move(error);
            return result;  // the file goes with `file`
        }
        if (!stopped) {
            file->keep();  // from here on the upload removes it
            temporaryFile = file->path();
        }
    }

    std::shared_ptr<UploadRequest> request;
    {
        std::lock_guard lock(mutex_);
        // This check uses the same mutex as cancel: either cancel sees request_ and cancels it, or
        // this sees cancelled_ and makes no request.
        if (!stopped && !cancelled_) {
            try {
                request = UploadRequest::make(job.urlRequest, job.options, stream, temporaryFile);
            } catch (...) {
                // After keep() this code is responsible for removing the file, so it is unlinked
                // before the exception leaves.
                if (temporaryFile) ::unlink(temporaryFile->c_str());
                throw;
            }
            request_ = request;
        }
    }
    if (!request) {
        // When stopped or cancelled, any kept file is removed and the cancellation error is
        // reported.
        if (temporaryFile) ::unlink(temporaryFile->c_str());
        result.error = cancelled;
        return result;
    }
    if (job.startRequestsImmediately) request->resume();
    result.request = std::move(request);
    result.streamingFromDisk = stream != nullptr;
    result.streamFileURL = std::move(temporaryFile);
    return result;
}

}  // namespace velkora::platform
