#pragma once

#include <cstdint>
#include <string>

namespace velkora::testing {

/// `text` as one gzip stream.
std::string gzipCompressed(const std::string& text);

/// `text` as one "deflate" stream: in its zlib framing, or bare as some servers send it.
std::string deflateCompressed(const std::string& text, bool zlibFramed);

/// A valid gzip stream of `mebibytes` MiB of zero bytes, about a thousandth of that in size,
/// made in milliseconds: one compressed mebibyte of zeros, repeated.
std::string gzipBomb(std::uint32_t mebibytes);

}  // namespace velkora::testing
