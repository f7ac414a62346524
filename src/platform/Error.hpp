#pragma once

#include <velkora/NSError.hpp>

#include <memory>
#include <string>
#include <type_traits>

namespace velkora::platform {

/// One kind of error. Subclasses say how the platform's default conversion turns them
/// into an error object.
class ErrorValue {
public:
    virtual ~ErrorValue() = default;
    /// The platform's default conversion of this error to an error object.
    virtual NSError bridged() const = 0;
};

/// An error already in object form: the default conversion leaves it unchanged.
class ObjectError final : public ErrorValue {
public:
    explicit ObjectError(NSError error) : error_(std::move(error)) {}
    NSError bridged() const override { return error_; }
    const NSError& object() const noexcept { return error_; }

private:
    NSError error_;
};

/// A cheap-to-copy, immutable error value of any kind. Never empty: an absent error is
/// an empty std::optional<Error>.
class Error {
public:
    template <class T>
        requires std::is_base_of_v<ErrorValue, std::decay_t<T>>
    Error(T&& value)  // NOLINT(google-explicit-constructor): errors convert like values
        : value_(std::make_shared<const std::decay_t<T>>(std::forward<T>(value))) {}

    Error(NSError object)  // NOLINT(google-explicit-constructor)
        : value_(std::make_shared<const ObjectError>(std::move(object))) {}

    /// The error as kind T, or null when it is of another kind.
    template <class T>
    const T* as() const noexcept {
        return dynamic_cast<const T*>(value_.get());
    }
    template <class T>
    bool is() const noexcept {
        return as<T>() != nullptr;
    }

    /// The platform's default conversion to an error object.
    NSError bridged() const { return value_->bridged(); }

    const ErrorValue& value() const noexcept { return *value_; }

private:
    std::shared_ptr<const ErrorValue> value_;
};

}  // namespace velkora::platform
