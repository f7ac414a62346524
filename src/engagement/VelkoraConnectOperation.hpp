#pragma once

#include "engagement/VelkoraConnectResponse.hpp"
#include "engagement/VelkoraConnectTaskBuilder.hpp"
#include "engagement/VelkoraParseConnectOperation.hpp"
#include "network/VelkoraDataNetworkGroupOperation.hpp"
#include "platform/operations/GroupOperation.hpp"
#include "platform/operations/OperationSlots.hpp"

#include <memory>
#include <optional>

namespace velkora {

namespace platform {
class Session;
}

/// The connect exchange as one request-then-parse group: its output is the parse result,
/// its error the error of its last finishing child.
using VelkoraConnectNetworking =
    VelkoraDataNetworkGroupOperation<VelkoraConnectTaskBuilder, VelkoraConnectResponse, VelkoraParseConnectOperation>;

/// A connect exchange that is made only when the call that needs it starts: a queued call
/// holds its record and builder, not the exchange's operations.
class VelkoraPendingConnect {
public:
    /// A null builder is a new one without queue.
    VelkoraPendingConnect(const VelkoraConnectParams& dependency, std::shared_ptr<VelkoraConnectTaskBuilder> builder);

    /// The exchange, with a copy of the builder as it is now; made once, null on later calls.
    std::shared_ptr<VelkoraConnectNetworking> make(std::shared_ptr<platform::Session> sessionManager);

private:
    std::shared_ptr<const VelkoraConnectParams> dependency_;
    std::shared_ptr<VelkoraConnectTaskBuilder> builder_;
};

/// The connect exchange wrapped as a group of its own. The outcome is in `output` alone:
/// ready with the reply or with the parse failure, or pending when nothing was parsed. The
/// operation never takes over the exchange's error; `exchangeError()` keeps it for callers
/// that need to say why nothing was parsed.
class VelkoraConnectOperation final : public platform::GroupOperation,
                                      public platform::LockedOutput<VelkoraConnectResponse> {
public:
    /// Keeps a copy of the record and of the builder; the request description is built when
    /// the request is about to be sent, with the builder's queue as it is now. A null session
    /// is the shared one.
    VelkoraConnectOperation(const VelkoraConnectParams& dependency, VelkoraConnectTaskBuilder& builder,
                            std::shared_ptr<platform::Session> sessionManager);

    /// The error the exchange finished with (none before it has finished, or on success).
    std::optional<platform::Error> exchangeError() const { return exchangeError_.get(); }

protected:
    void child(const std::shared_ptr<platform::Operation>& child,
               const std::optional<platform::Error>& willFinishWithError) override;

private:
    platform::LockedSlot<std::optional<platform::Error>> exchangeError_;
};

}  // namespace velkora
