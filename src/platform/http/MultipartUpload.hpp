#pragma once

#include "platform/Error.hpp"
#include "platform/http/Request.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

namespace velkora::platform {

class DispatchQueue;
class MultipartFormData;
class UploadRequest;

/// How the encoding of a multipart form ended.
struct MultipartEncodingResult {
    /// The upload of the encoded form, on success; started when the session starts requests
    /// immediately.
    std::shared_ptr<UploadRequest> request;
    /// True when the form is sent from a temporary file rather than from memory.
    bool streamingFromDisk = false;
    /// That temporary file; it is removed as soon as the upload has ended.
    std::optional<std::filesystem::path> streamFileURL;
    /// Why no upload was made: the URL, a part, the disk, or the URL error `cancelled` when the
    /// encoding was cancelled.
    std::optional<Error> error;
};

/// A multipart form on its way: first encoded on the client's encoding queue, then sent as an
/// upload. Made by Session::upload; safe to use from any thread.
///
/// Cancelling while the form is being encoded stops the encoding: nothing is sent, a temporary
/// file is removed, and the encoding completion reports the URL error `cancelled`. Cancelling
/// afterwards cancels the upload.
class MultipartUpload {
public:
    using FormBuilder = std::function<void(MultipartFormData& form)>;
    using EncodingCompletion = std::function<void(const MultipartEncodingResult& result)>;

    /// What the encoding needs; see Session::upload.
    struct Job {
        FormBuilder multipartFormData;
        std::uint64_t usingThreshold = 0;
        std::shared_ptr<URLRequest> urlRequest;  // null: `failure` says why
        std::optional<Error> failure;
        TransferOptions options;
        std::filesystem::path temporaryDirectory;
        bool startRequestsImmediately = true;
        std::shared_ptr<DispatchQueue> queue;  // null: the main queue
        EncodingCompletion encodingCompletion;
    };

    /// Starts `job`: its encoding completion is called exactly once, on its queue.
    static std::shared_ptr<MultipartUpload> start(Job job);

    void cancel();
    bool isCancelled() const;
    /// The upload, once the form has been encoded; null before, and when there is none.
    std::shared_ptr<UploadRequest> uploadRequest() const;

    struct Passkey {
        explicit Passkey() = default;
    };
    explicit MultipartUpload(Passkey) {}
    MultipartUpload(const MultipartUpload&) = delete;
    MultipartUpload& operator=(const MultipartUpload&) = delete;

private:
    MultipartEncodingResult encode(Job& job);

    mutable std::mutex mutex_;
    bool cancelled_ = false;                  // guarded by mutex_
    std::shared_ptr<UploadRequest> request_;  // guarded by mutex_
};

}  // namespace velkora::platform
