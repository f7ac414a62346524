/*
 * Keeps the library's version number and builds its text once, as the shortest round-trip form
 * with a fraction always shown.
 */
#include "model/VelkoraConstants.hpp"

#include <charconv>
#include <cmath>

namespace velkora {

const double VelkoraVersionNumber = 6.0;
// Nothing in the library reads it.
const char VelkoraVersionString[] = "PROGRAM:Velkora  PROJECT:Velkora-6\n";

std::string versionTextOf(double value) {
    if (!std::isfinite(value)) return kEmptyString;
    char buffer[64];
    // The plain to_chars form is the shortest text that reads back exactly, so 6.0 gives "6" and
    // ".0" is then added.
    auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
    if (ec != std::errc()) return kEmptyString;
    std::string text(buffer, end);
    if (text.find_first_of(".e") == std::string::npos) text += ".0";
    return text;
}

const std::string& VelkoraVersionText() {
    // The string is built once, on the first call, and then kept alive to the end of the process,
    // so the reference stays valid during static destruction.
    static const auto* text = new std::string(versionTextOf(VelkoraVersionNumber));  // never destroyed
    return *text;
}

}  // namespace velkora
