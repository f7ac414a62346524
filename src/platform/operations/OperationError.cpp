/*
 * Gives the operation framework's own error kinds their bridged form, which is the framework
 * domain plus the numeric code, and their diagnostic text. Every text starts with a header of
 * domain, numeric code and readable name. Kinds that carry errors append them in brackets through
 * the free describe, so carried errors nested at any depth are spelled out. Errors from outside
 * the framework are described by their bridged domain, code and localized description.
 */
#include "platform/operations/OperationError.hpp"

namespace velkora::platform {

namespace {

const char* codeName(OperationError::Code code) {
    switch (code) {
        case OperationError::Code::requirementNotSatisfied: return "requirement not satisfied";
        case OperationError::Code::unknown: return "unknown";
        case OperationError::Code::failedDependency: return "failed dependency";
        case OperationError::Code::cancelledDependency: return "cancelled dependency";
        case OperationError::Code::failedDependencies: return "failed dependencies";
        case OperationError::Code::cancelledDependencies: return "cancelled dependencies";
        case OperationError::Code::cancelledParent: return "cancelled parent";
    }
    // Reached only for a value outside the listed enumerators, such as a number cast to Code.
    return "operation error";
}

std::string header(const OperationError& error) {
    // Shape is the domain, a space, the code as a number, then its name in parentheses.
    return std::string(kOperationErrorDomain) + " " + std::to_string(static_cast<std::int64_t>(error.code())) + " (" +
           codeName(error.code()) + ")";
}

// Never destroyed: library threads may still hand it on while the process exits.
const Error* const gUnknownError = new Error(UnknownError{});

}  // namespace

// The pointer is never deleted, so the reference stays valid through process exit.
const Error& unknownErrorValue() noexcept { return *gUnknownError; }

NSError OperationError::bridged() const { return NSError(kOperationErrorDomain, static_cast<std::int64_t>(code())); }

std::string OperationError::describe() const { return header(*this); }

std::string FailedDependencyError::describe() const { return header(*this) + " carrying [" + platform::describe(underlying_) + "]"; }

std::string CancelledDependencyError::describe() const {
    return header(*this) + " carrying [" + platform::describe(underlying_) + "]";
}

std::string FailedDependenciesError::describe() const {
    std::string text = header(*this) + " carrying [";
    for (std::size_t i = 0; i < errors_.size(); ++i) {
        // Two errors A and B give "carrying [A; B]"; an empty list gives "carrying []".
        text += (i == 0 ? "" : "; ") + platform::describe(errors_[i]);
    }
    return text + "]";
}

std::string CancelledParentError::describe() const {
    // Without a group cancellation error, the header stands alone.
    return underlying_ ? header(*this) + " carrying [" + platform::describe(*underlying_) + "]" : header(*this);
}

std::string describe(const Error& error) {
    if (const auto* own = error.as<OperationError>()) {
        return own->describe();
    }
    NSError object = error.bridged();
    // Outside errors give domain, code and the localized description in quotes.
    return object.domain() + " " + std::to_string(object.code()) + " \"" + object.localizedDescription() + "\"";
}

std::string describe(const std::optional<Error>& error) { return error ? describe(*error) : "no error"; }

}  // namespace velkora::platform
