#pragma once

#include <velkora/VelkoraVersion.hpp>

#include <string>

namespace velkora {

/// The one empty text used wherever a text value is missing.
inline const std::string kEmptyString{};

/// VelkoraVersionNumber as text, always with a fractional part: "6.0", never "6".
const std::string& VelkoraVersionText();

/// Shortest text that reads back as `value`, with ".0" added to a whole number.
std::string versionTextOf(double value);

}  // namespace velkora
