#pragma once

#include "platform/operations/OperationQueue.hpp"

#include <memory>

namespace velkora {

namespace platform {
class DispatchQueue;
}

/// The one shared operation queue on which the library runs its background work. It starts
/// operations on its own serial dispatch queue, labelled "com.quendix.Velkora.OperationQueue",
/// and keeps at most 20 of them running; further ones wait until a running one finishes.
class VelkoraSDKQueue : public platform::OperationQueue {
public:
    /// The shared queue: created at the first call (safe from several threads at once), always
    /// the same instance, never destroyed.
    static const std::shared_ptr<platform::OperationQueue>& sdkQueue();

    /// A new queue as described above. The library uses only sdkQueue().
    VelkoraSDKQueue();

    /// The serial dispatch queue the queue starts its operations on (also its underlyingQueue()).
    const std::shared_ptr<platform::DispatchQueue>& velkoraDispatchQueue() const noexcept { return velkoraDispatchQueue_; }

private:
    const std::shared_ptr<platform::DispatchQueue> velkoraDispatchQueue_;
};

}  // namespace velkora
