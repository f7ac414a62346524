#pragma once

#include "platform/Error.hpp"
#include "platform/http/HTTPHeaders.hpp"
#include "platform/http/URLRequest.hpp"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace velkora::platform {

/// A "multipart/form-data" body built from parts: bytes, files and streams. Parts are read
/// only when the form is encoded, and encoded once. Not safe to use from several threads.
///
/// The encoded form is: for each part "--BOUNDARY\r\n", its header fields, "\r\n", its bytes,
/// "\r\n"; then "--BOUNDARY--\r\n". A form without parts encodes to nothing.
class MultipartFormData {
public:
    /// Forms shorter than this are encoded in memory by default, longer ones to a file.
    static constexpr std::uint64_t encodingMemoryThreshold = 10'000'000;

    /// Asked between chunks of the encoding; true stops it.
    using StopCheck = std::function<bool()>;

    explicit MultipartFormData(std::string boundary = makeBoundary());

    /// A new random boundary: "velkora.boundary." and 16 hexadecimal digits.
    static std::string makeBoundary();

    const std::string& boundary() const noexcept { return boundary_; }
    /// "multipart/form-data; boundary=BOUNDARY"
    std::string contentType() const;
    /// The number of bytes of the encoded form.
    std::uint64_t contentLength() const;
    std::size_t partCount() const noexcept { return parts_.size(); }

    /// A part holding `data`; with a file name it is sent as a file. No content type is sent
    /// unless one is given.
    void append(Data data, const std::string& name, const std::optional<std::string>& fileName = std::nullopt,
                const std::optional<std::string>& mimeType = std::nullopt);
    /// A part holding the file at `fileURL`, sent under its own file name with the content type
    /// its extension suggests ("application/octet-stream" when unknown).
    void append(const std::filesystem::path& fileURL, const std::string& name);
    void append(const std::filesystem::path& fileURL, const std::string& name, const std::string& fileName,
                const std::string& mimeType);
    /// A part holding the next `length` bytes of `stream`, read when the form is encoded.
    void append(std::shared_ptr<std::istream> stream, std::uint64_t length, const std::string& name,
                const std::string& fileName, const std::string& mimeType);
    /// A part with header fields of the caller's own.
    void append(std::shared_ptr<std::istream> stream, std::uint64_t length, HTTPHeaders headers);

    /// The first part that could not be added (a missing or unreadable file), if any. Such a
    /// form cannot be encoded.
    const std::optional<Error>& error() const noexcept { return error_; }

    /// Encodes the form into `into`. Returns the error that stopped it, or none. When `stop`
    /// asks to stop, the encoding ends early with no error and `*stopped` is set.
    std::optional<Error> encode(Data& into, const StopCheck& stop = {}, bool* stopped = nullptr);
    /// Encodes the form into a new file at `fileURL`; a file already there is an error. What
    /// was written is removed again when the encoding fails or stops.
    std::optional<Error> writeEncodedData(const std::filesystem::path& fileURL, const StopCheck& stop = {},
                                          bool* stopped = nullptr);

    /// Where the encoded bytes go: returns the error that stops the encoding.
    using Sink = std::function<std::optional<Error>(const std::uint8_t* bytes, std::size_t count)>;
    /// Encodes the form chunk by chunk into `sink`.
    std::optional<Error> encodeInto(const Sink& sink, const StopCheck& stop = {}, bool* stopped = nullptr);

    /// The content type that a file's extension suggests.
    static std::string mimeType(const std::filesystem::path& file);

private:
    struct BodyPart {
        HTTPHeaders headers;
        Data data;
        std::filesystem::path file;
        std::shared_ptr<std::istream> stream;
        std::uint64_t length = 0;
        enum class Source { bytes, file, stream } source = Source::bytes;
    };

    static HTTPHeaders contentHeaders(const std::string& name, const std::optional<std::string>& fileName,
                                      const std::optional<std::string>& mimeType);
    std::string partHead(const BodyPart& part, bool first) const;
    void setError(Error error);

    std::string boundary_;
    std::vector<BodyPart> parts_;
    std::optional<Error> error_;
};

}  // namespace velkora::platform
