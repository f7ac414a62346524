#pragma once

#include "platform/Error.hpp"

#include <velkora/NSError.hpp>
#include <velkora/VelkoraErrors.hpp>

#include <optional>

namespace velkora {

/// The library's own error object for `error`: domain VelkoraErrorDomain (NSError.hpp), the
/// kind's code and its message as the localized description. Anything that is not a
/// VelkoraErrors value (an absent error included) is taken as unknownError; nothing of it is kept.
NSError convertErrorToNSError(const std::optional<platform::Error>& error);
NSError convertErrorToNSError(const VelkoraErrors& error);

}  // namespace velkora
