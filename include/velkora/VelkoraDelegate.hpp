#pragma once

#include <velkora/VelkoraExport.h>
#include <velkora/NSError.hpp>

#include <memory>
#include <optional>

namespace velkora {

class VelkoraTrackResponse;
class VelkoraIncentiveResponse;

/// Receives the results of the library's calls. Both callbacks are optional: the defaults do
/// nothing, so the results of a callback that is not overridden are dropped. Each report carries exactly one
/// of its two arguments. Callbacks run on a library thread (the not-configured and bad-input
/// errors on the calling thread); they may call the facade again.
class VELKORA_EXPORT VelkoraDelegate {
public:
    virtual ~VelkoraDelegate() = default;

    /// The result of every track call.
    virtual void trackResult(std::shared_ptr<const VelkoraTrackResponse> with, std::optional<NSError> and_);

    /// The result of every get-incentive call.
    virtual void getIncentiveResult(std::shared_ptr<const VelkoraIncentiveResponse> with,
                                    std::optional<NSError> and_);
};

}  // namespace velkora
