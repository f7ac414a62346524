#pragma once

#include "engagement/VelkoraConnectResponse.hpp"
#include "engagement/VelkoraIncentiveTaskBuilder.hpp"
#include "engagement/VelkoraParseIncentiveOperation.hpp"
#include "network/VelkoraDataNetworkGroupOperation.hpp"
#include "platform/operations/GroupOperation.hpp"
#include "platform/operations/OperationSlots.hpp"

#include <memory>
#include <optional>

namespace velkora {

namespace platform {
class Session;
}

/// The incentive exchange as one request-then-parse group.
using VelkoraIncentiveNetworking =
    VelkoraDataNetworkGroupOperation<VelkoraIncentiveTaskBuilder, VelkoraParseIncentiveOperation::Response,
                                     VelkoraParseIncentiveOperation>;

/// The incentive exchange wrapped as a group of its own. The outcome is in `output` alone:
/// ready with the reply or with the parse failure, or pending when nothing was parsed. The
/// operation never takes over the exchange's error; `exchangeError()` keeps it, so the
/// get-incentive flow can report why a request came to nothing.
class VelkoraIncentiveOperation final : public platform::GroupOperation,
                                        public platform::LockedInput<VelkoraConnectResponse>,
                                        public platform::LockedOutput<VelkoraParseIncentiveOperation::Response> {
public:
    /// Builds the request description here, from the record as it stands now and with the
    /// builder's queue. A null session is the shared one.
    VelkoraIncentiveOperation(const VelkoraIncentiveParams& dependency, VelkoraIncentiveTaskBuilder& builder,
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
