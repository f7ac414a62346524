/*
 * Reads the recorded outcomes of the operation's dependencies: every dependency error is
 * collected, in dependency order, into one FailedDependenciesError, and errors outrank
 * cancellations, which fail the operation unless ignoreCancellations_ makes them an unsatisfied
 * result.
 */
#include "platform/operations/NoFailedDependenciesCondition.hpp"

#include "platform/operations/Operation.hpp"
#include "platform/operations/OperationError.hpp"

namespace velkora::platform {

NoFailedDependenciesCondition::NoFailedDependenciesCondition(bool ignoreCancellations)
    : ignoreCancellations_(ignoreCancellations) {
    setName("NoFailedDependencies");
}

void NoFailedDependenciesCondition::evaluate(const std::shared_ptr<Operation>& procedure, Completion completion) {
    std::vector<Error> failures;
    bool anyCancelled = false;
    // Dependencies already destroyed still count through their recorded outcome.
    for (const auto& outcome : procedure->dependencyOutcomes()) {
        // An outcome with an error counts as a failure even when the dependency was also
        // cancelled.
        if (outcome.error) {
            failures.push_back(*outcome.error);
        } else if (outcome.cancelled) {
            anyCancelled = true;
        }
    }
    if (!failures.empty()) {
        completion(ConditionResult::failure(FailedDependenciesError(std::move(failures))));
    } else if (anyCancelled) {
        completion(ignoreCancellations_ ? ConditionResult::success(false)
                                        : ConditionResult::failure(CancelledDependenciesError{}));
    } else {
        completion(ConditionResult::success(true));
    }
}

}  // namespace velkora::platform
