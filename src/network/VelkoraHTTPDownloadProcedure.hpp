#pragma once

#include "network/VelkoraHTTPPayloadResponse.hpp"
#include "platform/operations/Operation.hpp"
#include "platform/operations/OperationSlots.hpp"

#include <filesystem>
#include <memory>
#include <mutex>

namespace velkora {

namespace platform {
class DownloadRequest;
class Session;
}  // namespace platform

class VelkoraURLTaskInformationDownload;

/// What a download delivers: the file the body was stored in, and the HTTP response.
using VelkoraDownloadPayloadResponse = VelkoraHTTPPayloadResponse<std::filesystem::path>;

/// Downloads one description's reply body into its destination file and ends with where it
/// was stored. Every HTTP answer, whatever its status, is stored and is a success; transport
/// errors and a body that cannot be stored are failures, carried unchanged.
///
/// - cancelled before it executes: finishes quietly, output pending, nothing sent;
/// - no description: failure with RequirementNotSatisfiedError, nothing sent;
/// - cancelled during the transfer: the transfer is cancelled and the operation finishes
///   quietly with its output pending (a transfer that ended without error meanwhile still
///   gives its success);
/// - no stored file or no HTTP response without an error: failure with UnknownError.
///
/// The stored file is never read back into memory. The answer arrives on the description's
/// queue (the main queue when it has none); the pending transfer holds the operation weakly.
class VelkoraHTTPDownloadProcedure
    : public platform::Operation,
      public platform::LockedInput<std::shared_ptr<VelkoraURLTaskInformationDownload>>,
      public platform::LockedOutput<VelkoraDownloadPayloadResponse> {
public:
    VelkoraHTTPDownloadProcedure(std::shared_ptr<VelkoraURLTaskInformationDownload> taskInformation,
                                 std::shared_ptr<platform::Session> sessionManager);

protected:
    void execute() override;

private:
    const std::shared_ptr<platform::Session> sessionManager_;
    mutable std::mutex lock_;  // guards request_
    std::shared_ptr<platform::DownloadRequest> request_;
};

}  // namespace velkora
