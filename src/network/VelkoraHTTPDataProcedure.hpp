#pragma once

#include "network/VelkoraHTTPPayloadResponse.hpp"
#include "platform/operations/Operation.hpp"
#include "platform/operations/OperationSlots.hpp"

#include <functional>
#include <memory>

namespace velkora {

namespace platform {
class DataRequest;
class Session;
}  // namespace platform

class VelkoraURLTaskInformationData;

/// Sends one data request and ends with what came back. Every HTTP answer, whatever its
/// status, is a success; transport and client errors are failures, carried unchanged.
///
/// - cancelled before it executes: finishes quietly, output pending, nothing sent (and nothing
///   described);
/// - no description: failure with RequirementNotSatisfiedError, nothing sent;
/// - cancelled during the transfer: the transfer is cancelled, and the operation finishes
///   quietly with its output pending (a transfer that ended without error meanwhile still
///   gives its success);
/// - an answer without error and without HTTP response: failure with UnknownError.
///
/// The answer arrives on the description's queue (the main queue when it has none). The
/// pending transfer holds the operation weakly, so it never keeps a released operation alive.
class VelkoraHTTPDataProcedure : public platform::Operation,
                                 public platform::LockedInput<std::shared_ptr<VelkoraURLTaskInformationData>>,
                                 public platform::LockedOutput<VelkoraDataPayloadResponse> {
public:
    using Describe = std::function<std::shared_ptr<VelkoraURLTaskInformationData>()>;

    VelkoraHTTPDataProcedure(std::shared_ptr<VelkoraURLTaskInformationData> taskInformation,
                             std::shared_ptr<platform::Session> sessionManager);
    /// Describes the request only as it executes, when its input is still pending: until then
    /// a queued request holds `describe` alone. `describe` runs at most once, on the thread
    /// that executes the operation, and is released once it has run.
    VelkoraHTTPDataProcedure(Describe describe, std::shared_ptr<platform::Session> sessionManager);
    ~VelkoraHTTPDataProcedure() override;

protected:
    void execute() override;

private:
    const std::shared_ptr<platform::Session> sessionManager_;
    Describe describe_;  // used by execute alone
    // Written by execute, read by the cancellation observer: the framework never runs the two
    // at the same time.
    std::shared_ptr<platform::DataRequest> request_;
};

}  // namespace velkora
