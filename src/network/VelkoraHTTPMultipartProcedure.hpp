#pragma once

#include "network/VelkoraHTTPPayloadResponse.hpp"
#include "platform/operations/Operation.hpp"
#include "platform/operations/OperationSlots.hpp"

#include <memory>
#include <mutex>

namespace velkora {

namespace platform {
class DispatchQueue;
class MultipartUpload;
class Session;
class UploadRequest;
struct DataResponse;
}  // namespace platform

class VelkoraURLTaskInformationMultipart;

/// Uploads one description's multipart form and ends with the reply, as the data request
/// operation does: every HTTP answer is a success with its body bytes; transport errors and a
/// form that cannot be encoded are failures, carried unchanged.
///
/// The HTTP client first fills and encodes the form on its encoding queue; only then is the
/// upload made. Both the encoding result and the reply arrive on the description's queue (the
/// main queue when it has none; the queue is read again when the encoding is done).
///
/// - cancelled before it executes: finishes quietly, output pending, nothing encoded or sent;
/// - no description: failure with RequirementNotSatisfiedError, nothing encoded or sent;
/// - cancelled while the form is being encoded: the encoding stops, nothing is sent, a
///   temporary file is removed, and the operation finishes quietly with its output pending;
/// - cancelled during the transfer: the upload is cancelled and the operation finishes quietly
///   with its output pending;
/// - an answer without error and without HTTP response: failure with UnknownError.
class VelkoraHTTPMultipartProcedure
    : public platform::Operation,
      public platform::LockedInput<std::shared_ptr<VelkoraURLTaskInformationMultipart>>,
      public platform::LockedOutput<VelkoraDataPayloadResponse> {
public:
    VelkoraHTTPMultipartProcedure(std::shared_ptr<VelkoraURLTaskInformationMultipart> taskInformation,
                                  std::shared_ptr<platform::Session> sessionManager);

protected:
    void execute() override;

private:
    // Sends the encoded form: asks for its reply on `queue` and keeps the upload.
    void insert(const std::shared_ptr<platform::UploadRequest>& information,
                std::shared_ptr<platform::DispatchQueue> queue);
    // The end of the transfer, on the description's queue.
    void complete(platform::DataResponse answer);

    const std::shared_ptr<platform::Session> sessionManager_;
    // The encoding completion stores the upload on the description's queue while the
    // cancellation observer may read it, so both handles are guarded.
    mutable std::mutex requestLock_;
    std::shared_ptr<platform::MultipartUpload> encoding_;  // guarded by requestLock_
    std::shared_ptr<platform::UploadRequest> request_;     // guarded by requestLock_
};

}  // namespace velkora
