#pragma once

#include <velkora/VelkoraExport.h>

#include <cstdint>
#include <optional>
#include <string_view>

namespace velkora {

/// The reply to a track call, handed to VelkoraDelegate::trackResult. The service's answer is
/// acknowledged, not read: every reply the library makes has status trackStatus0.
/// Immutable; safe to share between threads.
class VELKORA_EXPORT VelkoraTrackResponse {
public:
    enum class VelkoraTrackingResponseStatus : std::int64_t {
        trackStatus0 = 0,
        /// Declared for the service's vocabulary; the library never produces it.
        trackStatus1 = 1,
    };

    /// The status with this integer value; none for anything but 0 and 1.
    static constexpr std::optional<VelkoraTrackingResponseStatus> statusWithRawValue(std::int64_t rawValue) noexcept {
        if (rawValue == 0) return VelkoraTrackingResponseStatus::trackStatus0;
        if (rawValue == 1) return VelkoraTrackingResponseStatus::trackStatus1;
        return std::nullopt;
    }

    /// A reply with status trackStatus0.
    constexpr VelkoraTrackResponse() noexcept = default;

    /// A reply from any JSON text; its members are not read, so the status is trackStatus0
    /// whatever the text holds. None only when the text is not JSON.
    static std::optional<VelkoraTrackResponse> fromJSON(std::string_view text) noexcept;

    constexpr VelkoraTrackingResponseStatus status() const noexcept { return status_; }

private:
    VelkoraTrackingResponseStatus status_ = VelkoraTrackingResponseStatus::trackStatus0;
};

using VelkoraTrackingResponseStatus = VelkoraTrackResponse::VelkoraTrackingResponseStatus;

}  // namespace velkora
