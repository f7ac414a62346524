/*
 * Adapts the download, byte-upload and multipart descriptions to the HTTP client's matching calls.
 * Each function takes the endpoint, method and headers from its description. The download and
 * multipart versions capture the shared description in a closure, so the description lives as long
 * as the client keeps that closure.
 */
#include "network/VelkoraTransferSessionBridge.hpp"

#include "network/VelkoraURLTaskInformationDownload.hpp"
#include "network/VelkoraURLTaskInformationMultipart.hpp"
#include "network/VelkoraURLTaskInformationUpload.hpp"
#include "platform/http/DownloadRequest.hpp"
#include "platform/http/HTTPClientError.hpp"
#include "platform/http/MultipartFormData.hpp"
#include "platform/http/MultipartUpload.hpp"
#include "platform/http/Session.hpp"
#include "platform/http/UploadRequest.hpp"

#include <nlohmann/json.hpp>

namespace velkora {

std::shared_ptr<platform::DownloadRequest> download(platform::Session& session,
                                                    const std::shared_ptr<VelkoraURLTaskInformationDownload>& task) {
    // Checked before anything is handed over. Parameters that are not an object give an already
    // failed request, and the encoding never sees them.
    if (!task->parameters().is_object()) {
        return platform::DownloadRequest::failed(
            nullptr, platform::HTTPClientError(platform::HTTPClientError::parameterEncodingFailed,
                                               "the request parameters are not a JSON object"));
    }
    platform::DownloadDestinationRule destination = [task](const platform::HTTPURLResponse&) {
        return platform::DownloadDestination{task->destination(), {true, true}};
    };
    return session.download(task->convertible(), task->method(), task->parameters(), *task->encoding(),
                            platform::HTTPHeaders(task->headers()), std::move(destination));
}

std::shared_ptr<platform::UploadRequest> upload(platform::Session& session, const VelkoraURLTaskInformationUpload& task) {
    return session.upload(task.payloadData(), task.convertible(), task.method(), platform::HTTPHeaders(task.headers()));
}

std::shared_ptr<platform::MultipartUpload> upload(
    platform::Session& session, const std::shared_ptr<VelkoraURLTaskInformationMultipart>& task,
    std::function<void(const platform::MultipartEncodingResult&)> encodingCompletion) {
    // Looks up the form callback each time the client fills the form. When the description has no
    // callback, the form is left empty.
    auto fill = [task](platform::MultipartFormData& form) {
        if (auto multipartForm = task->multipartForm()) multipartForm(form);
    };
    return session.upload(std::move(fill), task->usingThreshold(), task->convertible(), task->method(),
                          platform::HTTPHeaders(task->headers()), task->queue(), std::move(encodingCompletion));
}

}  // namespace velkora
