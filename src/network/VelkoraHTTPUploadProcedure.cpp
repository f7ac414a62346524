/*
 * Sends one description's upload in a single stage. execute builds the request through the session
 * bridge, registers the reply callback on the description's queue and stores the request under
 * lock_. It resumes the request when the session does not start requests itself. complete maps the
 * reply through transferResult. The cancellation observer cancels the stored request, if there is
 * one, outside the lock.
 */
#include "network/VelkoraHTTPUploadProcedure.hpp"

#include "network/VelkoraTransferResult.hpp"
#include "network/VelkoraTransferSessionBridge.hpp"
#include "network/VelkoraURLTaskInformationUpload.hpp"
#include "platform/http/Session.hpp"
#include "platform/http/UploadRequest.hpp"
#include "platform/operations/OperationError.hpp"

namespace velkora {

using platform::PendingResult;
using platform::Result;

VelkoraHTTPUploadProcedure::VelkoraHTTPUploadProcedure(std::shared_ptr<VelkoraURLTaskInformationUpload> taskInformation,
                                                       std::shared_ptr<platform::Session> sessionManager)
    : sessionManager_(sessionManager ? std::move(sessionManager) : platform::Session::shared()) {
    // A null description leaves the input pending, and execute then fails with
    // RequirementNotSatisfiedError.
    if (taskInformation) {
        setInput(platform::Pending<std::shared_ptr<VelkoraURLTaskInformationUpload>>::ready(std::move(taskInformation)));
    }
    addDidCancelObserver([](const std::shared_ptr<platform::Operation>& operation, const std::optional<platform::Error>&) {
        auto* self = dynamic_cast<VelkoraHTTPUploadProcedure*>(operation.get());
        if (self == nullptr) return;
        std::shared_ptr<platform::UploadRequest> request;
        {
            std::lock_guard guard(self->lock_);
            request = self->request_;
        }
        if (request) request->cancel();
    });
}

void VelkoraHTTPUploadProcedure::execute() {
    if (isCancelled()) {
        finish();
        return;
    }
    const auto taskInformation = input();
    // Both a pending input and a null pointer count as no description.
    if (taskInformation.isPending() || !*taskInformation.value()) {
        finishWithResult(Result<VelkoraDataPayloadResponse>::failure(platform::RequirementNotSatisfiedError{}));
        return;
    }
    // The reference points into the local copy taskInformation, which stays alive until execute
    // returns.
    const auto& description = **taskInformation.value();
    auto sent = upload(*sessionManager_, description);
    std::weak_ptr<platform::Operation> weakSelf = weak_from_this();
    // The payload takes the body by move: one reply is held once.
    sent->takeResponse(description.queue(), guardedCallback([weakSelf](platform::DataResponse answer) {
        auto operation = weakSelf.lock();
        if (!operation) return;  // released meanwhile: nobody waits for the answer
        static_cast<VelkoraHTTPUploadProcedure&>(*operation).complete(std::move(answer));
    }));
    {
        std::lock_guard guard(lock_);
        request_ = sent;
    }
    // Without this call, a session that does not auto-start would leave the upload suspended.
    if (!sessionManager_->startRequestsImmediately()) sent->resume();
}

void VelkoraHTTPUploadProcedure::complete(platform::DataResponse answer) {
    auto result = transferResult<VelkoraDataPayloadResponse>(
        isCancelled(), answer.error, answer.response != nullptr,
        [&] { return VelkoraDataPayloadResponse(std::move(answer.data), answer.response); });
    // An empty result finishes without output, so the output stays pending.
    result ? finishWithResult(std::move(*result)) : finish();
}

}  // namespace velkora
