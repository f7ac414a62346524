#pragma once

#include <string>

namespace velkora {

/// The one empty text used wherever a text value is missing.
inline const std::string kEmptyString{};

/// The library's version number; requests carry it as text ("schema", "version").
inline constexpr double VelkoraVersionNumber = 6.0;

/// Version identification text of the library. Nothing reads it.
inline constexpr const char* VelkoraVersionString = "PROGRAM:Velkora  PROJECT:Velkora-6\n";

/// VelkoraVersionNumber as text, always with a fractional part: "6.0", never "6".
const std::string& VelkoraVersionText();

/// Shortest text that reads back as `value`, with ".0" added to a whole number.
std::string versionTextOf(double value);

}  // namespace velkora
