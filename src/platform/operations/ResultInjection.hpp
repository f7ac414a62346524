#pragma once

#include "platform/operations/Operation.hpp"
#include "platform/operations/OperationError.hpp"
#include "platform/operations/OperationSlots.hpp"

#include <concepts>
#include <memory>
#include <type_traits>

namespace velkora::platform {

template <class Op>
concept OperationWithOutput =
    std::derived_from<Op, Operation> && std::derived_from<Op, OutputOperation<typename Op::Output>>;

template <class Op, class T>
concept OperationWithInput = std::derived_from<Op, Operation> && std::derived_from<Op, InputOperation<T>>;

template <class Op, class T>
concept OperationWithOutputOf = std::derived_from<Op, Operation> && std::derived_from<Op, OutputOperation<T>>;

/// Result injection: `into` depends on `from` and takes its input from `from`'s output.
///
/// When `from` is about to finish: with an error, `into` is cancelled with
/// FailedDependencyError carrying it; otherwise a pending output cancels `into` with
/// RequirementNotSatisfiedError, a failure cancels it with FailedDependencyError carrying the
/// failure's error, and a success becomes `into`'s ready input. When `from` is cancelled,
/// `into` is cancelled at once with CancelledDependencyError carrying the cancellation's error,
/// or CancelledDependenciesError when it carried none. `into` is held weakly: once released it
/// is left alone. Set up before `into` is queued; may be called in `into`'s constructor.
template <OperationWithOutput Up, class Down>
    requires OperationWithInput<Down, typename Up::Output>
void injectResult(const std::shared_ptr<Up>& from, Down& into) {
    using T = typename Up::Output;
    into.addDependency(from);
    WeakOperation<Down> weakInto(into);
    // A hand-over that runs out of memory fails `into` rather than leave it without its input.
    from->addWillFinishObserver([weakInto](const std::shared_ptr<Operation>& operation, const std::optional<Error>& error) {
        auto downstream = weakInto.lock();
        if (!downstream) return;
        try {
            if (error) {
                downstream->cancel(FailedDependencyError(*error));
                return;
            }
            const PendingResult<T> output = static_cast<OutputOperation<T>&>(static_cast<Up&>(*operation)).output();
            if (output.isPending()) {
                downstream->cancel(RequirementNotSatisfiedError{});
            } else if (const T* value = output.value()->value()) {
                static_cast<InputOperation<T>&>(*downstream).setInput(Pending<T>::ready(*value));
            } else {
                downstream->cancel(FailedDependencyError(*output.value()->error()));
            }
        } catch (...) {
            downstream->rescueLater();
        }
    });
    from->addDidCancelObserver([weakInto](const std::shared_ptr<Operation>&, const std::optional<Error>& error) {
        auto downstream = weakInto.lock();
        if (!downstream) return;
        try {
            if (error) {
                downstream->cancel(CancelledDependencyError(*error));
            } else {
                downstream->cancel(CancelledDependenciesError{});
            }
        } catch (...) {
            downstream->rescueLater();
        }
    });
}

template <OperationWithOutput Up, class Down>
    requires OperationWithInput<Down, typename Up::Output>
void injectResult(const std::shared_ptr<Up>& from, const std::shared_ptr<Down>& into) {
    if (from && into) injectResult(from, *into);
}

/// Output binding: when `from` is about to finish, its output, pending or ready, is copied into
/// `to`'s output. `to` need not depend on `from` (it may be a group binding a grandchild) and is
/// held weakly. May be called in `to`'s constructor.
template <OperationWithOutput Up, class Down>
    requires OperationWithOutputOf<Down, typename Up::Output>
void bindOutput(const std::shared_ptr<Up>& from, Down& to) {
    using T = typename Up::Output;
    WeakOperation<Down> weakTo(to);
    from->addWillFinishObserver([weakTo](const std::shared_ptr<Operation>& operation, const std::optional<Error>&) {
        auto receiver = weakTo.lock();
        if (!receiver) return;
        try {
            static_cast<OutputOperation<T>&>(*receiver).setOutput(
                static_cast<OutputOperation<T>&>(static_cast<Up&>(*operation)).output());
        } catch (...) {
            receiver->rescueLater();  // an output it cannot have: it fails, not finish without one
        }
    });
}

template <OperationWithOutput Up, class Down>
    requires OperationWithOutputOf<Down, typename Up::Output>
void bindOutput(const std::shared_ptr<Up>& from, const std::shared_ptr<Down>& to) {
    if (from && to) bindOutput(from, *to);
}

}  // namespace velkora::platform
