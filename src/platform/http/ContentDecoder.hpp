#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace velkora::platform {

/// Undoes the content codings of a reply body ("gzip", "x-gzip", "deflate", "identity", in
/// any chain of up to five), chunk by chunk as it arrives, and tells whether every compressed
/// stream reached its end. A gzip body may hold several members, decoded one after another;
/// any other bytes after the end of a stream make the body not valid.
class ContentDecoder {
public:
    /// Receives decoded bytes; false stops decoding.
    using Sink = std::function<bool(const std::uint8_t* bytes, std::size_t count)>;

    /// The decoder for a "Content-Encoding" value; null with `problem` set when a coding is
    /// not one of the above, or the chain is too long. An empty or identity-only value gives
    /// a decoder that passes the bytes through.
    static std::unique_ptr<ContentDecoder> make(std::string_view contentEncoding, std::string& problem);

    ~ContentDecoder();
    ContentDecoder(const ContentDecoder&) = delete;
    ContentDecoder& operator=(const ContentDecoder&) = delete;

    /// Decodes `count` bytes into `sink`. False when the data is not valid (`problem` tells
    /// why) or the sink said stop (`problem` left empty).
    bool write(const std::uint8_t* bytes, std::size_t count, const Sink& sink, std::string& problem);
    /// True when every compressed stream has ended (always for a pass-through decoder).
    bool complete() const noexcept;
    /// True when the body is not encoded: its bytes are passed on as they are.
    bool passesThrough() const noexcept { return layers_.empty(); }

    struct Layer;

private:
    ContentDecoder() = default;
    bool feed(std::size_t layer, const std::uint8_t* bytes, std::size_t count, const Sink& sink,
              std::string& problem);

    std::vector<std::unique_ptr<Layer>> layers_;  // in decoding order
};

}  // namespace velkora::platform
