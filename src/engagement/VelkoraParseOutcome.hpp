#pragma once

#include "model/VelkoraErrorsValue.hpp"
#include "platform/operations/Result.hpp"

#include <optional>
#include <string>

namespace velkora {

/// What a reply parse step gives: the result of the step (success with the record, or
/// failure with `parseFailure`) and, when decoding failed, the decoder's description of why,
/// which the parse operation writes to its log channel. The description never reaches the app.
template <class T>
struct VelkoraParseOutcome {
    platform::Result<T> result;
    std::optional<std::string> diagnostic;

    static VelkoraParseOutcome success(T value) { return {platform::Result<T>::success(std::move(value)), {}}; }
    /// `parseFailure`, with the description to log (none when there is nothing to log).
    static VelkoraParseOutcome parseFailure(std::optional<std::string> diagnostic) {
        return {platform::Result<T>::failure(toError(VelkoraErrors::parseFailure())), std::move(diagnostic)};
    }
};

}  // namespace velkora
