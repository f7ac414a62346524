#pragma once

#include "platform/Error.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace velkora::platform {

/// Domain that the default conversion gives the operation framework's own errors.
inline constexpr const char* kOperationErrorDomain = VelkoraOperationErrorDomain;

/// The operation framework's own error kinds. Each converts to domain
/// "Velkora.OperationError" with its code; the carried errors stay readable here.
class OperationError : public ErrorValue {
public:
    // The numbers are the public ones, so the app compares with what it was given.
    enum class Code : std::int64_t {
        requirementNotSatisfied = VelkoraOperationErrorRequirementNotSatisfied,
        unknown = VelkoraOperationErrorUnknown,
        failedDependency = VelkoraOperationErrorFailedDependency,
        cancelledDependency = VelkoraOperationErrorCancelledDependency,
        failedDependencies = VelkoraOperationErrorFailedDependencies,
        cancelledDependencies = VelkoraOperationErrorCancelledDependencies,
        cancelledParent = VelkoraOperationErrorCancelledParent,
    };

    virtual Code code() const noexcept = 0;
    NSError bridged() const override;
    /// A short text for diagnostics, naming carried errors.
    virtual std::string describe() const;
};

/// What an operation needed (an input, a description) was not there.
class RequirementNotSatisfiedError final : public OperationError {
public:
    Code code() const noexcept override { return Code::requirementNotSatisfied; }
};

/// Something failed without saying why.
class UnknownError final : public OperationError {
public:
    Code code() const noexcept override { return Code::unknown; }
};

/// An upstream operation finished with an error (or a failure output); carries that error.
class FailedDependencyError final : public OperationError {
public:
    explicit FailedDependencyError(Error underlying) : underlying_(std::move(underlying)) {}
    Code code() const noexcept override { return Code::failedDependency; }
    std::string describe() const override;
    const Error& underlying() const noexcept { return underlying_; }

private:
    Error underlying_;
};

/// An upstream operation was cancelled with an error; carries that error.
class CancelledDependencyError final : public OperationError {
public:
    explicit CancelledDependencyError(Error underlying) : underlying_(std::move(underlying)) {}
    Code code() const noexcept override { return Code::cancelledDependency; }
    std::string describe() const override;
    const Error& underlying() const noexcept { return underlying_; }

private:
    Error underlying_;
};

/// One or more dependencies finished with an error; carries their errors.
class FailedDependenciesError final : public OperationError {
public:
    explicit FailedDependenciesError(std::vector<Error> errors) : errors_(std::move(errors)) {}
    Code code() const noexcept override { return Code::failedDependencies; }
    std::string describe() const override;
    const std::vector<Error>& errors() const noexcept { return errors_; }

private:
    std::vector<Error> errors_;
};

/// One or more dependencies were cancelled (without an error of their own).
class CancelledDependenciesError final : public OperationError {
public:
    Code code() const noexcept override { return Code::cancelledDependencies; }
};

/// The enclosing group was cancelled; carries the group's cancellation error when it had one.
class CancelledParentError final : public OperationError {
public:
    explicit CancelledParentError(std::optional<Error> underlying = std::nullopt) : underlying_(std::move(underlying)) {}
    Code code() const noexcept override { return Code::cancelledParent; }
    std::string describe() const override;
    const std::optional<Error>& underlying() const noexcept { return underlying_; }

private:
    std::optional<Error> underlying_;
};

/// The framework's unknown error, made while the library loads and never destroyed: a failure
/// path that ran out of memory hands it on without making anything.
const Error& unknownErrorValue() noexcept;

/// Diagnostic text of an error: the framework's own kinds name what they carry, others give
/// domain, code and description.
std::string describe(const Error& error);
/// As above; "no error" when absent.
std::string describe(const std::optional<Error>& error);

}  // namespace velkora::platform
