#include "tracking/VelkoraExchangeFailure.hpp"

#include "platform/operations/OperationError.hpp"

namespace velkora {

platform::Error exchangeFailure(const platform::Error& exchangeError) {
    platform::Error error = exchangeError;
    // Bounded: a chain of wrappers is short, and a cycle cannot be built from immutable values.
    for (int depth = 0; depth < 16; ++depth) {
        if (const auto* failed = error.as<platform::FailedDependencyError>()) {
            error = failed->underlying();
        } else if (const auto* cancelled = error.as<platform::CancelledDependencyError>()) {
            error = cancelled->underlying();
        } else if (const auto* failures = error.as<platform::FailedDependenciesError>();
                   failures != nullptr && failures->errors().size() == 1) {
            error = failures->errors().front();
        } else {
            break;
        }
    }
    return error;
}

}  // namespace velkora
