#pragma once

#include "platform/Error.hpp"

#include <velkora/NSError.hpp>
#include <velkora/VelkoraErrors.hpp>

#include <optional>

namespace velkora {

/// A VelkoraErrors kind carried as a platform error. Its default conversion is the platform's
/// rule for a plain error enumeration: domain VelkoraErrorsDomain (NSError.hpp), the kind's
/// position (0 to 6) as code and no user info, so the description is the generic one.
class VelkoraErrorsValue final : public platform::ErrorValue {
public:
    explicit VelkoraErrorsValue(VelkoraErrors error) noexcept : error_(std::move(error)) {}

    NSError bridged() const override;
    const VelkoraErrors& error() const noexcept { return error_; }

private:
    VelkoraErrors error_;
};

/// `error` as a platform error value.
inline platform::Error toError(VelkoraErrors error) { return platform::Error(VelkoraErrorsValue(std::move(error))); }

/// The VelkoraErrors kind that `error` carries, or none for an error of another kind.
inline std::optional<VelkoraErrors> asVelkoraErrors(const platform::Error& error) {
    if (const auto* value = error.as<VelkoraErrorsValue>()) return value->error();
    return std::nullopt;
}

}  // namespace velkora
