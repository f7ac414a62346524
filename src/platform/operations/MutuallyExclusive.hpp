#pragma once

#include "platform/operations/Condition.hpp"
#include "platform/operations/detail/TypeName.hpp"

#include <memory>
#include <string>
#include <typeinfo>

namespace velkora::platform {

/// Mutual exclusion by category: of all operations holding one category, at most one runs at a
/// time; they run in the order in which they became ready. An operation may hold several
/// categories (one condition each, or several on one condition); it takes them all at once.
/// Never give a group's child a category that the group itself holds: the child would wait
/// for the group, which waits for the child.
class MutuallyExclusive final : public Condition {
public:
    explicit MutuallyExclusive(std::string category);

    /// The default category of a class: its full type name.
    template <class T>
    static std::string category() {
        return detail::typeName(typeid(T));
    }
    /// The condition with the default category of T. One instance serves every operation
    /// (queued operations can number thousands): never change it.
    template <class T>
    static std::shared_ptr<MutuallyExclusive> forType() {
        // Never destroyed: operations may still be made while the process exits.
        static const auto* shared = new std::shared_ptr<MutuallyExclusive>(std::make_shared<MutuallyExclusive>(category<T>()));
        return *shared;
    }

    /// Always satisfied: the exclusion itself is enforced when the categories are taken.
    void evaluate(const std::shared_ptr<Operation>& procedure, Completion completion) override;
};

}  // namespace velkora::platform
