#pragma once

#include <optional>
#include <utility>

namespace velkora::platform {

/// A slot value that is either still pending or ready with a value.
template <class T>
class Pending {
public:
    /// Pending.
    Pending() = default;

    static Pending pending() { return Pending(); }
    static Pending ready(T value) {
        Pending slot;
        slot.value_.emplace(std::move(value));
        return slot;
    }

    bool isPending() const noexcept { return !value_.has_value(); }
    bool isReady() const noexcept { return value_.has_value(); }

    /// The ready value; empty while pending.
    const std::optional<T>& value() const noexcept { return value_; }

    friend bool operator==(const Pending&, const Pending&) = default;

private:
    std::optional<T> value_;
};

}  // namespace velkora::platform
