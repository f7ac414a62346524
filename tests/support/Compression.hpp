#pragma once

#include <cstdint>
#include <string>

namespace velkora::testing {

/// `text` as one gzip stream.
std::string gzipCompressed(const std::string& text);

/// `text` cut into `members` pieces of about the same size, each its own gzip member, one
/// after another as the gzip format allows.
std::string gzipMembers(const std::string& text, std::size_t members);

/// `text` as one "deflate" stream: in its zlib framing, or bare as some servers send it.
std::string deflateCompressed(const std::string& text, bool zlibFramed);

/// A valid gzip stream of `mebibytes` MiB of zero bytes, about a thousandth of that in size,
/// made in milliseconds: one compressed mebibyte of zeros, repeated.
std::string gzipBomb(std::uint32_t mebibytes);

}  // namespace velkora::testing
