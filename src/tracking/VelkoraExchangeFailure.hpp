#pragma once

#include "platform/Error.hpp"
#include "platform/operations/OperationSlots.hpp"
#include "platform/operations/Result.hpp"

#include <optional>

namespace velkora {

/// The error that stopped an exchange before anything could be parsed. An exchange ends with
/// the error of whichever child reported last, so a request's own failure may arrive wrapped
/// in the dependency errors of the parse step it stopped; the wrapping says nothing to an app
/// and is taken off, leaving the request's error (a URL error, `connection`, the
/// requirement-not-satisfied error of a request that could not be described, ...).
platform::Error exchangeFailure(const platform::Error& exchangeError);

/// After a single exchange finished: when nothing was parsed (the output still pending) but the
/// exchange ended with an error, the output becomes a failure with that error, so the outcome
/// of a send is never lost between "no answer" and "not yet".
template <class T>
void settleOutput(platform::OutputOperation<T>& operation, const std::optional<platform::Error>& exchangeError) {
    if (!exchangeError || !operation.output().isPending()) return;
    operation.setOutput(platform::PendingResult<T>::ready(platform::Result<T>::failure(exchangeFailure(*exchangeError))));
}

}  // namespace velkora
