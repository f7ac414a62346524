#pragma once

#include "platform/Error.hpp"
#include "platform/operations/Pending.hpp"

#include <optional>
#include <utility>
#include <variant>

namespace velkora::platform {

/// The outcome of some work: a success with a value, or a failure with an error.
template <class T>
class Result {
public:
    static Result success(T value) { return Result(std::in_place_index<0>, std::move(value)); }
    static Result failure(Error error) { return Result(std::in_place_index<1>, std::move(error)); }

    bool isSuccess() const noexcept { return storage_.index() == 0; }
    bool isFailure() const noexcept { return storage_.index() == 1; }

    /// The success value, or null for a failure.
    const T* value() const noexcept { return std::get_if<0>(&storage_); }
    /// The failure's error; none for a success.
    std::optional<Error> error() const {
        if (const auto* failed = std::get_if<1>(&storage_)) {
            return *failed;
        }
        return std::nullopt;
    }

private:
    template <std::size_t I, class V>
    Result(std::in_place_index_t<I> index, V&& value) : storage_(index, std::forward<V>(value)) {}

    std::variant<T, Error> storage_;
};

/// A slot holding a result: pending, or ready with a success or a failure.
template <class T>
using PendingResult = Pending<Result<T>>;

}  // namespace velkora::platform
