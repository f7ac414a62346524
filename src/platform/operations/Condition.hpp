#pragma once

#include "platform/operations/Result.hpp"

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace velkora::platform {

class Operation;

/// What a condition reports: success with true (satisfied), success with false (not
/// satisfied: the operation is cancelled without an error), or failure with an error (the
/// operation is cancelled with that error).
using ConditionResult = Result<bool>;

/// A condition attached to an operation, evaluated after the operation's dependencies have
/// finished and before it executes. Conditions may also name mutual-exclusion categories: an
/// operation takes all categories of all its conditions at once before executing and holds
/// them until it has finished.
class Condition {
public:
    /// Takes the result. May be called later, from any thread; only the first call counts.
    using Completion = std::function<void(ConditionResult result)>;

    virtual ~Condition() = default;

    /// Evaluates the condition for `procedure` and calls `completion` once. May return before
    /// calling it. Runs on a worker thread of the framework.
    virtual void evaluate(const std::shared_ptr<Operation>& procedure, Completion completion) = 0;

    const std::string& name() const noexcept { return name_; }
    void setName(std::string name) { name_ = std::move(name); }

    const std::vector<std::string>& mutuallyExclusiveCategories() const noexcept { return categories_; }
    /// Set up before the condition is added to an operation.
    void addToMutuallyExclusiveCategories(std::string category) { categories_.push_back(std::move(category)); }

private:
    std::string name_;
    std::vector<std::string> categories_;
};

}  // namespace velkora::platform
