/*
 * Runs one HTTP download as an operation. execute sends the description through the session and
 * turns the answer, the stored file's place plus the HTTP response, into a payload result. There
 * is no deferred description: the input is fixed at construction. request_ is shared with the
 * cancellation observer, so both touch it only under lock_.
 */
#include "network/VelkoraHTTPDownloadProcedure.hpp"

#include "network/VelkoraTransferResult.hpp"
#include "network/VelkoraTransferSessionBridge.hpp"
#include "network/VelkoraURLTaskInformationDownload.hpp"
#include "platform/http/DownloadRequest.hpp"
#include "platform/http/Session.hpp"
#include "platform/operations/OperationError.hpp"

namespace velkora {

using platform::PendingResult;
using platform::Result;

VelkoraHTTPDownloadProcedure::VelkoraHTTPDownloadProcedure(
    std::shared_ptr<VelkoraURLTaskInformationDownload> taskInformation, std::shared_ptr<platform::Session> sessionManager)
    : sessionManager_(sessionManager ? std::move(sessionManager) : platform::Session::shared()) {
    if (taskInformation) {
        setInput(platform::Pending<std::shared_ptr<VelkoraURLTaskInformationDownload>>::ready(std::move(taskInformation)));
    }
    addDidCancelObserver([](const std::shared_ptr<platform::Operation>& operation, const std::optional<platform::Error>&) {
        auto* self = dynamic_cast<VelkoraHTTPDownloadProcedure*>(operation.get());
        if (self == nullptr) return;
        // The request is copied out under the lock and cancelled after the lock is released, so
        // cancel never runs while lock_ is held.
        std::shared_ptr<platform::DownloadRequest> request;
        {
            std::lock_guard guard(self->lock_);
            request = self->request_;
        }
        if (request) request->cancel();
    });
}

void VelkoraHTTPDownloadProcedure::execute() {
    if (isCancelled()) {
        finish();
        return;
    }
    const auto taskInformation = input();
    // Covers both a missing input and one holding a null pointer; either fails at once with
    // nothing sent.
    if (taskInformation.isPending() || !*taskInformation.value()) {
        finishWithResult(Result<VelkoraDownloadPayloadResponse>::failure(platform::RequirementNotSatisfiedError{}));
        return;
    }
    const auto& description = *taskInformation.value();
    auto sent = download(*sessionManager_, description);

    std::weak_ptr<platform::Operation> weakSelf = weak_from_this();
    // The form that carries only the stored file's place: the body is never read back.
    sent->response(description->queue(), guardedCallback([weakSelf](const platform::DownloadResponse& answer) {
        auto operation = weakSelf.lock();
        if (!operation) return;
        auto& self = static_cast<VelkoraHTTPDownloadProcedure&>(*operation);
        auto result = transferResult<VelkoraDownloadPayloadResponse>(
            self.isCancelled(), answer.error, answer.fileURL && answer.response,
            [&] { return VelkoraDownloadPayloadResponse(*answer.fileURL, answer.response); });
        result ? self.finishWithResult(std::move(*result)) : self.finish();
    }));
    {
        std::lock_guard guard(lock_);
        // Set under the lock after the callback is attached and before resume, so an observer that
        // runs later can cancel the transfer.
        request_ = sent;
    }
    // A session that does not start requests itself needs this resume, or the download never
    // begins.
    if (!sessionManager_->startRequestsImmediately()) sent->resume();
}

}  // namespace velkora
