/*
 * A condition that is always satisfied at once; its effect is the category it names itself after
 * and registers, which the operation must take before executing.
 */
#include "platform/operations/MutuallyExclusive.hpp"

namespace velkora::platform {

MutuallyExclusive::MutuallyExclusive(std::string category) {
    setName("MutuallyExclusive<" + category + ">");
    addToMutuallyExclusiveCategories(std::move(category));
}

void MutuallyExclusive::evaluate(const std::shared_ptr<Operation>& /*procedure*/, Completion completion) {
    completion(ConditionResult::success(true));
}

}  // namespace velkora::platform
