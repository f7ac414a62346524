#include "platform/http/ContentDecoder.hpp"

#include <zlib.h>

#include <algorithm>
#include <cctype>

namespace velkora::platform {

namespace {

constexpr std::size_t kMaximumLayers = 5;
constexpr std::size_t kOutputChunk = 16 * 1024;

std::string lowercaseTrimmed(std::string_view text) {
    const auto first = text.find_first_not_of(" \t");
    if (first == std::string_view::npos) return {};
    const auto last = text.find_last_not_of(" \t");
    std::string word(text.substr(first, last - first + 1));
    for (auto& c : word) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return word;
}

}  // namespace

struct ContentDecoder::Layer {
    enum class Kind { gzip, deflate };
    Kind kind;
    z_stream stream{};
    bool initialised = false;
    bool ended = false;  // the stream, or for gzip its latest member, reached its end
    // Between two gzip members: what comes now must be the header of the next one.
    bool betweenMembers = false;
    // The first two bytes of a "deflate" body, which tell a zlib stream from a bare one.
    std::string lead;

    ~Layer() {
        if (initialised) inflateEnd(&stream);
    }
};

std::unique_ptr<ContentDecoder> ContentDecoder::make(std::string_view contentEncoding, std::string& problem) {
    std::unique_ptr<ContentDecoder> decoder(new ContentDecoder());
    std::vector<Layer::Kind> applied;
    std::size_t start = 0;
    while (start <= contentEncoding.size()) {
        const auto comma = contentEncoding.find(',', start);
        const auto word = lowercaseTrimmed(contentEncoding.substr(start, comma == std::string_view::npos ? comma : comma - start));
        if (word == "gzip" || word == "x-gzip") {
            applied.push_back(Layer::Kind::gzip);
        } else if (word == "deflate") {
            applied.push_back(Layer::Kind::deflate);
        } else if (!word.empty() && word != "identity") {
            problem = "the reply's content coding \"" + word + "\" is not supported";
            return nullptr;
        }
        if (comma == std::string_view::npos) break;
        start = comma + 1;
    }
    if (applied.size() > kMaximumLayers) {
        problem = "the reply's body has more than " + std::to_string(kMaximumLayers) + " content codings";
        return nullptr;
    }
    // The codings are listed in the order they were applied: undo the last one first.
    for (auto it = applied.rbegin(); it != applied.rend(); ++it) {
        auto layer = std::make_unique<Layer>();
        layer->kind = *it;
        decoder->layers_.push_back(std::move(layer));
    }
    return decoder;
}

ContentDecoder::~ContentDecoder() = default;

bool ContentDecoder::complete() const noexcept {
    return std::all_of(layers_.begin(), layers_.end(), [](const auto& layer) { return layer->ended; });
}

bool ContentDecoder::write(const std::uint8_t* bytes, std::size_t count, const Sink& sink, std::string& problem) {
    return feed(0, bytes, count, sink, problem);
}

bool ContentDecoder::feed(std::size_t index, const std::uint8_t* bytes, std::size_t count, const Sink& sink,
                          std::string& problem) {
    if (index == layers_.size()) return count == 0 || sink(bytes, count);
    Layer& layer = *layers_[index];
    if (count == 0) return true;

    if (!layer.initialised) {
        int windowBits = 15 + 16;  // gzip framing
        if (layer.kind == Layer::Kind::deflate) {
            // Servers send "deflate" both in its zlib framing and bare; the framing's first two
            // bytes tell them apart.
            if (layer.lead.size() < 2) {
                const auto taken = std::min<std::size_t>(2 - layer.lead.size(), count);
                layer.lead.append(reinterpret_cast<const char*>(bytes), taken);
                bytes += taken;
                count -= taken;
                if (layer.lead.size() < 2) return true;
            }
            const auto first = static_cast<unsigned char>(layer.lead[0]);
            const auto second = static_cast<unsigned char>(layer.lead[1]);
            const bool zlibFramed = (first & 0x0f) == 8 && ((first << 8) | second) % 31 == 0;
            windowBits = zlibFramed ? 15 : -15;
        }
        if (inflateInit2(&layer.stream, windowBits) != Z_OK) {
            problem = "the reply's body could not be decoded: no memory for the decoder";
            return false;
        }
        layer.initialised = true;
        if (!layer.lead.empty()) {
            const std::string lead = std::move(layer.lead);
            layer.lead.clear();
            if (!feed(index, reinterpret_cast<const std::uint8_t*>(lead.data()), lead.size(), sink, problem)) {
                return false;
            }
        }
    }

    std::uint8_t output[kOutputChunk];
    layer.stream.next_in = const_cast<Bytef*>(bytes);
    layer.stream.avail_in = static_cast<uInt>(count);
    // Inflate takes at most 4 GiB at a time; the transport hands far smaller chunks.
    for (;;) {
        if (layer.ended) {
            if (layer.stream.avail_in == 0) break;
            // A gzip body may hold members one after another; a deflate stream is one stream.
            if (layer.kind != Layer::Kind::gzip) {
                problem = "the reply's compressed body has bytes after the end of its compressed stream";
                return false;
            }
            if (inflateReset(&layer.stream) != Z_OK) {
                problem = "the reply's body could not be decoded: the decoder could not start the next member";
                return false;
            }
            layer.ended = false;
            layer.betweenMembers = true;
        }
        layer.stream.next_out = output;
        layer.stream.avail_out = sizeof output;
        const int status = inflate(&layer.stream, Z_NO_FLUSH);
        const std::size_t produced = sizeof output - layer.stream.avail_out;
        if (status != Z_OK && status != Z_STREAM_END && status != Z_BUF_ERROR) {
            if (layer.betweenMembers) {
                problem = "the reply's compressed body has bytes after its last gzip member that are not a member";
            } else {
                problem = std::string("the reply's compressed body is not valid: ") +
                          (layer.stream.msg ? layer.stream.msg : "inflate error " + std::to_string(status));
            }
            return false;
        }
        if (status == Z_STREAM_END) layer.ended = true;
        if (produced > 0 || layer.ended) layer.betweenMembers = false;
        if (produced > 0) {
            // The next layer may re-enter inflate of its own stream only.
            const auto* nextIn = layer.stream.next_in;
            const auto availIn = layer.stream.avail_in;
            if (!feed(index + 1, output, produced, sink, problem)) return false;
            layer.stream.next_in = const_cast<Bytef*>(nextIn);
            layer.stream.avail_in = availIn;
        }
        if (layer.ended) continue;                                             // next member, if any
        if (layer.stream.avail_in == 0 && layer.stream.avail_out != 0) break;  // all input taken
        if (status == Z_BUF_ERROR && produced == 0) break;                     // needs more input
    }
    return true;
}

}  // namespace velkora::platform
