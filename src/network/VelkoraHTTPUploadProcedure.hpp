#pragma once

#include "network/VelkoraHTTPPayloadResponse.hpp"
#include "platform/operations/Operation.hpp"
#include "platform/operations/OperationSlots.hpp"

#include <memory>
#include <mutex>

namespace velkora {

namespace platform {
class Session;
class UploadRequest;
struct DataResponse;
}  // namespace platform

class VelkoraURLTaskInformationUpload;

/// Uploads one description's `payloadData` as the request body and ends with the reply, as
/// the data request operation does: every HTTP answer is a success with its body bytes;
/// transport errors are failures, carried unchanged. The description's parameters are never
/// sent.
///
/// - cancelled before it executes: finishes quietly, output pending, nothing sent;
/// - no description: failure with RequirementNotSatisfiedError, nothing sent;
/// - cancelled during the transfer: the transfer is cancelled and the operation finishes
///   quietly with its output pending (a transfer that ended without error meanwhile still
///   gives its success);
/// - an answer without error and without HTTP response: failure with UnknownError.
class VelkoraHTTPUploadProcedure : public platform::Operation,
                                   public platform::LockedInput<std::shared_ptr<VelkoraURLTaskInformationUpload>>,
                                   public platform::LockedOutput<VelkoraDataPayloadResponse> {
public:
    VelkoraHTTPUploadProcedure(std::shared_ptr<VelkoraURLTaskInformationUpload> taskInformation,
                               std::shared_ptr<platform::Session> sessionManager);

protected:
    void execute() override;

private:
    // The end of the transfer, on the description's queue.
    void complete(platform::DataResponse answer);

    const std::shared_ptr<platform::Session> sessionManager_;
    mutable std::mutex lock_;  // guards request_
    std::shared_ptr<platform::UploadRequest> request_;
};

}  // namespace velkora
