#pragma once

#include <utility>

namespace velkora::platform {

/// Runs `call` and drops whatever it throws: nothing may reach the host app from a public call
/// (no memory, no thread), and there is nobody to tell.
template <class Call>
void guarded(Call&& call) noexcept {
    try {
        std::forward<Call>(call)();
    } catch (...) {
    }
}

/// Runs `call` and gives what it returns, or `fallback` when it throws.
template <class Result, class Call>
Result guardedOr(Result fallback, Call&& call) noexcept {
    try {
        return std::forward<Call>(call)();
    } catch (...) {
        return fallback;
    }
}

}  // namespace velkora::platform
