#pragma once

#include <velkora/VelkoraExport.h>

namespace velkora {

/// The library's version number, 6.0. Requests carry it as the text "6.0".
VELKORA_EXPORT extern const double VelkoraVersionNumber;

/// The library's version identification text: it names the library and its project version
/// and ends with a line feed.
VELKORA_EXPORT extern const char VelkoraVersionString[];

}  // namespace velkora
