#pragma once

#include "platform/Error.hpp"

#include <velkora/NSError.hpp>

#include <cstdint>

namespace velkora {

/// A reply whose HTTP status is outside 200-299. Its default conversion has a domain of its
/// own (VelkoraHTTPStatusErrorDomain) and the status as code, so the app can tell a refused
/// request from a transport failure.
class HTTPStatusError final : public platform::ErrorValue {
public:
    explicit HTTPStatusError(std::int64_t statusCode) noexcept : statusCode_(statusCode) {}

    NSError bridged() const override;
    std::int64_t statusCode() const noexcept { return statusCode_; }

    /// True for the statuses that count as success (200 to 299).
    static constexpr bool isSuccess(std::int64_t statusCode) noexcept {
        return statusCode >= 200 && statusCode <= 299;
    }

private:
    std::int64_t statusCode_;
};

}  // namespace velkora
