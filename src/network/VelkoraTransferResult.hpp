#pragma once

#include "platform/Error.hpp"
#include "platform/http/URLError.hpp"
#include "platform/operations/OperationError.hpp"
#include "platform/operations/Result.hpp"

#include <optional>
#include <utility>

namespace velkora {

/// What a finished transfer gives the procedure that sent it, the same for every kind of
/// request: none when it ended by the cancellation the procedure asked for (the procedure
/// then finishes quietly, its output pending); else the transfer's error, an unknown failure
/// when nothing was `answered`, or the payload that `received` makes.
template <class Payload, class Received>
std::optional<platform::Result<Payload>> transferResult(bool procedureCancelled, const std::optional<platform::Error>& error,
                                                        bool answered, Received&& received) {
    if (error) {
        const auto* urlError = error->as<platform::URLError>();
        if (procedureCancelled && urlError != nullptr && urlError->code() == platform::URLError::cancelled) {
            return std::nullopt;
        }
        return platform::Result<Payload>::failure(*error);
    }
    if (!answered) return platform::Result<Payload>::failure(platform::UnknownError{});
    return platform::Result<Payload>::success(std::forward<Received>(received)());
}

}  // namespace velkora
