#pragma once

#include "network/VelkoraNetworkingTask.hpp"

#include <concepts>
#include <memory>

namespace velkora {

namespace platform {
class DispatchQueue;
}

/// Turns a request record into a request description, or none when it cannot. Builders keep
/// the queue on which the answer is to be delivered.
///
/// Subclasses implement `build(for_, queue)`; add `using VelkoraNetworkingTaskBuilder::build;`
/// so that the one-argument form stays visible.
template <class TargetType, class Dependency>
    requires std::derived_from<TargetType, VelkoraNetworkingTask>
class VelkoraNetworkingTaskBuilder {
public:
    using Target = TargetType;
    using DependencyType = Dependency;

    virtual ~VelkoraNetworkingTaskBuilder() = default;

    const std::shared_ptr<platform::DispatchQueue>& queue() const noexcept { return queue_; }
    void setQueue(std::shared_ptr<platform::DispatchQueue> queue) noexcept { queue_ = std::move(queue); }

    /// build(for_, queue()) .
    std::shared_ptr<Target> build(const DependencyType& for_) { return build(for_, queue_); }
    /// The description of `for_` whose answer comes on `queue`, or null.
    virtual std::shared_ptr<Target> build(const DependencyType& for_, std::shared_ptr<platform::DispatchQueue> queue) = 0;

private:
    std::shared_ptr<platform::DispatchQueue> queue_;
};

}  // namespace velkora
