#pragma once

#include "platform/operations/Condition.hpp"

namespace velkora::platform {

/// Fails with FailedDependenciesError (carrying their errors) when any dependency finished with
/// an error; otherwise, when any dependency was cancelled, fails with CancelledDependenciesError
/// or, when told to ignore cancellations, reports "not satisfied" (the operation is cancelled
/// without an error); otherwise it is satisfied.
class NoFailedDependenciesCondition final : public Condition {
public:
    explicit NoFailedDependenciesCondition(bool ignoreCancellations = false);

    void evaluate(const std::shared_ptr<Operation>& procedure, Completion completion) override;

private:
    bool ignoreCancellations_;
};

}  // namespace velkora::platform
