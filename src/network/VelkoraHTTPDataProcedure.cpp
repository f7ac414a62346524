/*
 * Runs one HTTP data request as an operation. execute checks for cancellation, builds the
 * description if it was deferred, sends it through the session and attaches a weakly held callback
 * that turns the answer into a payload result. A cancellation observer registered in the
 * constructor cancels the request stored in request_. When no session is given, the shared one is
 * used.
 */
#include "network/VelkoraHTTPDataProcedure.hpp"

#include "network/VelkoraSessionBridge.hpp"
#include "network/VelkoraTransferResult.hpp"
#include "network/VelkoraURLTaskInformationData.hpp"
#include "platform/http/Request.hpp"
#include "platform/http/Session.hpp"
#include "platform/operations/OperationError.hpp"

#include <utility>

namespace velkora {

using platform::PendingResult;
using platform::Result;

VelkoraHTTPDataProcedure::VelkoraHTTPDataProcedure(std::shared_ptr<VelkoraURLTaskInformationData> taskInformation,
                                                   std::shared_ptr<platform::Session> sessionManager)
    : sessionManager_(sessionManager ? std::move(sessionManager) : platform::Session::shared()) {
    // A null description leaves the input pending, which execute reports as
    // RequirementNotSatisfiedError unless describe_ supplies one.
    if (taskInformation) {
        setInput(platform::Pending<std::shared_ptr<VelkoraURLTaskInformationData>>::ready(std::move(taskInformation)));
    }
    // Runs in the operation's own sequence of events, so never during execute: once execute
    // has sent the request, the handle is there.
    addDidCancelObserver([](const std::shared_ptr<platform::Operation>& operation, const std::optional<platform::Error>&) {
        auto* self = dynamic_cast<VelkoraHTTPDataProcedure*>(operation.get());
        if (self != nullptr && self->request_) self->request_->cancel();
    });
}

VelkoraHTTPDataProcedure::VelkoraHTTPDataProcedure(Describe describe, std::shared_ptr<platform::Session> sessionManager)
    : VelkoraHTTPDataProcedure(std::shared_ptr<VelkoraURLTaskInformationData>(), std::move(sessionManager)) {
    describe_ = std::move(describe);
}

VelkoraHTTPDataProcedure::~VelkoraHTTPDataProcedure() { log().verbose("data operation deallocated"); }

void VelkoraHTTPDataProcedure::execute() {
    if (isCancelled()) {
        finish();
        return;
    }
    if (describe_) {
        // Taken out first, so the closure runs at most once and is released even when it returns
        // null.
        auto describe = std::exchange(describe_, nullptr);
        // An input that is already set is kept, and the deferred description is dropped without
        // running.
        if (input().isPending()) {
            if (auto made = describe()) {
                setInput(platform::Pending<std::shared_ptr<VelkoraURLTaskInformationData>>::ready(std::move(made)));
            }
        }
    }
    const auto taskInformation = input();
    // Covers both an input that never arrived and one that holds a null pointer.
    if (taskInformation.isPending() || !*taskInformation.value()) {
        finishWithResult(Result<VelkoraDataPayloadResponse>::failure(platform::RequirementNotSatisfiedError{}));
        return;
    }
    const auto& description = **taskInformation.value();
    auto sent = request(*sessionManager_, description);

    std::weak_ptr<platform::Operation> weakSelf = weak_from_this();
    // The payload takes the body by move: one reply is held once.
    // Guarded: a reply that cannot be taken for want of memory ends the operation, not lost.
    sent->takeResponse(description.queue(), guardedCallback([weakSelf](platform::DataResponse answer) {
        auto operation = weakSelf.lock();
        if (!operation) return;  // released meanwhile: nobody waits for the answer
        auto& self = static_cast<VelkoraHTTPDataProcedure&>(*operation);
        auto result = transferResult<VelkoraDataPayloadResponse>(
            self.isCancelled(), answer.error, answer.response != nullptr,
            [&] { return VelkoraDataPayloadResponse(std::move(answer.data), answer.response); });
        // An empty result ends the operation with its output pending, as for a cancelled transfer;
        // otherwise the success or failure becomes the output.
        result ? self.finishWithResult(std::move(*result)) : self.finish();
    }));
    // Stored after the callback is attached and before resume, so a cancellation from here on
    // reaches the transfer.
    request_ = sent;
    // A session that does not start requests itself needs this resume; without it the request
    // would never go out.
    if (!sessionManager_->startRequestsImmediately()) sent->resume();
}

}  // namespace velkora
