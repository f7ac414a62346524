#pragma once

// Apart from the log itself, so that code built without std::source_location (the fuzz build)
// can quote through it too.

#include <cstddef>
#include <string>
#include <string_view>

namespace velkora::platform {

/// Most bytes of one quote of outside data (a reply, a file, another library's words).
inline constexpr std::size_t kLogExcerptBytes = 160;
/// Most bytes of a written entry's message, which may hold excerpts; its channel is a name.
inline constexpr std::size_t kLogMessageBytes = 512;
inline constexpr std::size_t kLogChannelBytes = kLogExcerptBytes;

/// `text` as a log line may quote it: control characters, bytes that are not UTF-8, and the
/// characters that a viewer may take for a line break or that reorder a line on screen (U+2028,
/// U+2029, the bidirectional controls and marks, U+FEFF) written out (\n, \t, \x1B, \xFF,
/// \u0085, \u2028), the other valid characters kept as they are, and a text longer
/// than `maximumBytes` (at least 64) cut in its middle on character boundaries, keeping its start
/// and its end, where a parser stops, with the cut marked by the number of bytes left out.
/// Backslashes are kept: quoting an excerpt again changes nothing.
std::string logExcerpt(std::string_view text, std::size_t maximumBytes = kLogExcerptBytes);

}  // namespace velkora::platform
