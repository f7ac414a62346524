#pragma once

#include "manager/VelkoraManager.hpp"
#include "platform/Guarded.hpp"

#include <utility>

namespace velkora {

/// Runs a track or incentive call, arguments' conversions included, so that nothing it throws
/// reaches the app. A call that failed on the way in (no memory, no thread for the library's
/// queues) is dropped, and says so to the delegate, on this thread, as one that failed without
/// saying why: such a call still gets its one report.
template <class Call>
void guardedReporting(VelkoraManager::Channel channel, Call&& call) noexcept {
    const bool made = platform::guardedOr(false, [&] {
        std::forward<Call>(call)();
        return true;
    });
    if (!made) platform::guarded([&] { VelkoraManager::manager().reportCallFailure(channel); });
}

}  // namespace velkora
