#pragma once

#include <functional>
#include <memory>

namespace velkora {

namespace platform {
class DownloadRequest;
class MultipartUpload;
class Session;
class UploadRequest;
struct MultipartEncodingResult;
}  // namespace platform

class VelkoraURLTaskInformationDownload;
class VelkoraURLTaskInformationMultipart;
class VelkoraURLTaskInformationUpload;

/// Hands a download description to the HTTP client: URL from the endpoint, method,
/// parameters through the description's encoding, extra headers, and a destination rule that
/// answers with the description's `destination` as it stands when asked, making missing
/// folders and replacing a file already there. The rule keeps the description alive while the
/// client keeps the rule. Parameters that are not a JSON object make a request that sends
/// nothing and has failed with the client's encoding error.
std::shared_ptr<platform::DownloadRequest> download(platform::Session& session,
                                                    const std::shared_ptr<VelkoraURLTaskInformationDownload>& task);

/// Hands a byte-upload description to the HTTP client: `payloadData` as the body, exactly,
/// with the endpoint, method and extra headers. The description's parameters are not sent.
std::shared_ptr<platform::UploadRequest> upload(platform::Session& session, const VelkoraURLTaskInformationUpload& task);

/// Hands a multipart description to the HTTP client: the form callback (read from the
/// description when the client fills the form), the threshold, the endpoint, method, extra
/// headers and queue, and `encodingCompletion`, called once on that queue.
std::shared_ptr<platform::MultipartUpload> upload(
    platform::Session& session, const std::shared_ptr<VelkoraURLTaskInformationMultipart>& task,
    std::function<void(const platform::MultipartEncodingResult&)> encodingCompletion);

}  // namespace velkora
