/*
 * Runs a multipart upload in two stages. execute asks the HTTP client to encode the form and keeps
 * the encoding handle. The encoding callback runs on the description's queue and passes the
 * finished upload to insert, which registers the reply callback, stores the upload and starts it.
 * complete turns the reply into the result through transferResult. The cancellation observer reads
 * both handles under requestLock_ and cancels the upload once it exists, otherwise the encoding.
 * All callbacks hold the operation weakly.
 */
#include "network/VelkoraHTTPMultipartProcedure.hpp"

#include "network/VelkoraTransferResult.hpp"
#include "network/VelkoraTransferSessionBridge.hpp"
#include "network/VelkoraURLTaskInformationMultipart.hpp"
#include "platform/http/MultipartUpload.hpp"
#include "platform/http/Session.hpp"
#include "platform/http/UploadRequest.hpp"
#include "platform/operations/OperationError.hpp"

namespace velkora {

using platform::PendingResult;
using platform::Result;

VelkoraHTTPMultipartProcedure::VelkoraHTTPMultipartProcedure(
    std::shared_ptr<VelkoraURLTaskInformationMultipart> taskInformation,
    std::shared_ptr<platform::Session> sessionManager)
    : sessionManager_(sessionManager ? std::move(sessionManager) : platform::Session::shared()) {
    // A null description leaves the input pending, so execute fails with
    // RequirementNotSatisfiedError.
    if (taskInformation) {
        setInput(
            platform::Pending<std::shared_ptr<VelkoraURLTaskInformationMultipart>>::ready(std::move(taskInformation)));
    }
    // During the encoding there is no upload yet: stopping the encoding is what keeps the form
    // from being sent. Afterwards the upload itself is cancelled.
    addDidCancelObserver([](const std::shared_ptr<platform::Operation>& operation, const std::optional<platform::Error>&) {
        // The observer receives a plain Operation, so a cast that fails does nothing.
        auto* self = dynamic_cast<VelkoraHTTPMultipartProcedure*>(operation.get());
        if (self == nullptr) return;
        std::shared_ptr<platform::MultipartUpload> encoding;
        std::shared_ptr<platform::UploadRequest> request;
        {
            std::lock_guard guard(self->requestLock_);
            encoding = self->encoding_;
            request = self->request_;
        }
        if (request) {
            request->cancel();
        } else if (encoding) {
            encoding->cancel();
        }
    });
}

void VelkoraHTTPMultipartProcedure::execute() {
    if (isCancelled()) {
        finish();
        return;
    }
    const auto taskInformation = input();
    // Both a pending input and a ready but null pointer count as no description.
    if (taskInformation.isPending() || !*taskInformation.value()) {
        finishWithResult(Result<VelkoraDataPayloadResponse>::failure(platform::RequirementNotSatisfiedError{}));
        return;
    }
    // The shared pointer is captured by value, which keeps the description alive until encoding
    // ends; its queue is read again at that point.
    auto description = *taskInformation.value();
    std::weak_ptr<platform::Operation> weakSelf = weak_from_this();
    auto encoding = upload(*sessionManager_, description,
                           [weakSelf, description](const platform::MultipartEncodingResult& encoded) {
                               auto operation = weakSelf.lock();
                               if (!operation) return;
                               auto& self = static_cast<VelkoraHTTPMultipartProcedure&>(*operation);
                               // With no upload produced, a cancelled operation finishes quietly;
                               // otherwise it fails with the encoder's error, or UnknownError when
                               // none was given.
                               if (!encoded.request) {
                                   if (self.isCancelled()) {
                                       self.finish();
                                   } else {
                                       self.finishWithResult(Result<VelkoraDataPayloadResponse>::failure(
                                           encoded.error.value_or(platform::Error(platform::UnknownError{}))));
                                   }
                                   return;
                               }
                               self.insert(encoded.request, description->queue());
                           });
    // The encoding handle is stored only after upload() returns; the observer reads it under the
    // same lock.
    std::lock_guard guard(requestLock_);
    encoding_ = std::move(encoding);
}

void VelkoraHTTPMultipartProcedure::insert(const std::shared_ptr<platform::UploadRequest>& information,
                                           std::shared_ptr<platform::DispatchQueue> queue) {
    std::weak_ptr<platform::Operation> weakSelf = weak_from_this();
    information->takeResponse(std::move(queue), guardedCallback([weakSelf](platform::DataResponse answer) {
        auto operation = weakSelf.lock();
        if (!operation) return;  // released meanwhile: nobody waits for the answer
        static_cast<VelkoraHTTPMultipartProcedure&>(*operation).complete(std::move(answer));
    }));
    {
        std::lock_guard guard(requestLock_);
        // The upload is stored before the cancellation check so that an observer running after
        // this point finds it.
        request_ = information;
    }
    // A cancellation that raced with the end of the encoding must still stop the upload.
    if (isCancelled()) {
        information->cancel();
        return;
    }
    // When the session does not start requests itself, the upload stays suspended until it is
    // resumed here.
    if (!sessionManager_->startRequestsImmediately()) information->resume();
}

void VelkoraHTTPMultipartProcedure::complete(platform::DataResponse answer) {
    auto result = transferResult<VelkoraDataPayloadResponse>(
        isCancelled(), answer.error, answer.response != nullptr,
        [&] { return VelkoraDataPayloadResponse(std::move(answer.data), answer.response); });
    // An empty result ends the operation without output, which stays pending.
    result ? finishWithResult(std::move(*result)) : finish();
}

}  // namespace velkora
