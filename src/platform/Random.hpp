#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace velkora::platform {

/// An integer drawn uniformly from the closed range [lowerBound, upperBound] with the
/// system's random source. A reversed range is read with its bounds swapped. Safe from any
/// thread.
std::int64_t randomInteger(std::int64_t lowerBound, std::int64_t upperBound);

/// A source of integers in a closed range, shaped like randomInteger; parts that draw take
/// one so that tests can fix the draws.
using RandomIntegerSource = std::function<std::int64_t(std::int64_t lowerBound, std::int64_t upperBound)>;

/// The text form of a new random (version 4) UUID: 36 characters, upper-case hexadecimal
/// digits in groups of 8, 4, 4, 4 and 12 joined by hyphens. Safe from any thread.
std::string uuidString();

}  // namespace velkora::platform
