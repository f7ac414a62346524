#include <velkora/VelkoraDelegate.hpp>

namespace velkora {

// Not overriding a callback means not implementing it: its results are dropped.
void VelkoraDelegate::trackResult(std::shared_ptr<const VelkoraTrackResponse>, std::optional<NSError>) {}

void VelkoraDelegate::getIncentiveResult(std::shared_ptr<const VelkoraIncentiveResponse>, std::optional<NSError>) {}

}  // namespace velkora
