#pragma once

#include <velkora/VelkoraExport.h>
#include <velkora/NSError.hpp>

#include <memory>
#include <optional>

namespace velkora {

class VelkoraTrackResponse;
class VelkoraIncentiveResponse;

/// Receives the results of the library's calls. Both callbacks are optional: the defaults do
/// nothing, so the results of a callback that is not overridden are dropped. Each report carries
/// exactly one of its two arguments.
///
/// Threads: the not-configured error and the refusal of bad input (a page kind without a case)
/// arrive on the calling thread, before the call returns. Every other result arrives on a thread
/// of the library's report executor, which serves callbacks only: it starts another thread when
/// all of its threads are in callbacks (up to 64), so a slow callback delays no other report
/// and no exchange. Callbacks may run at the same time as each other, in any order across calls;
/// the tier-reached refusal that an incentive reply brings arrives before that incentive's
/// report, on the same thread. A callback may call the facade, replace the delegate, and wait
/// for the report of a call it made.
///
/// A result goes to the delegate set when it is ready, held weakly until it is delivered: a
/// delegate the app has let go of by then is not kept alive and gets nothing.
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
