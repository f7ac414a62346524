/*
 * Builds a multipart/form-data body from parts held in memory, in files or in streams, and writes
 * it out on demand. Each append checks its source and records the part's header fields and byte
 * length. When an append fails, only the first error is stored, and it blocks every later encode.
 * encodeInto does all the writing: it walks the parts in order, emits each part's head from
 * partHead and then its bytes in 64 KiB chunks to a sink, and asks the stop check between parts
 * and chunks. encode and writeEncodedData wrap it with a sink for memory or for a new file, and
 * contentLength predicts its output from the same partHead.
 */
#include "platform/http/MultipartFormData.hpp"

#include "platform/Random.hpp"
#include "platform/http/FileTransferError.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <exception>
#include <istream>
#include <new>
#include <utility>

namespace velkora::platform {

namespace {

// Largest read per step for file and stream parts: 64 * 1024 = 65536 bytes, so a 200000-byte file
// goes out in four reads (3 × 65536 + 3392).
constexpr std::size_t kChunk = 64 * 1024;
constexpr const char* kCRLF = "\r\n";

// Quotes, line breaks and NUL would end the field value or the header early.
std::string quoted(const std::string& text) {
    std::string escaped;
    // Each quote, CR, LF and NUL becomes a three-character percent form, so a name a"b comes out
    // as a%22b and can sit between the double quotes that contentHeaders puts around it.
    for (char c : text) {
        switch (c) {
            case '"':
                escaped += "%22";
                break;
            case '\r':
                escaped += "%0D";
                break;
            case '\n':
                escaped += "%0A";
                break;
            case '\0':
                escaped += "%00";
                break;
            default:
                escaped += c;
        }
    }
    return escaped;
}

// Line breaks in a value of the caller's own would start a new header field.
std::string singleLine(const std::string& text) {
    std::string line;
    for (char c : text) {
        // CR, LF and NUL are dropped, not escaped, so "text/plain\r\nX: y" becomes the single line
        // "text/plainX: y".
        if (c != '\r' && c != '\n' && c != '\0') line += c;
    }
    return line;
}

// Builds a multipartEncodingFailed FileTransferError; callers pass an empty path for stream parts,
// which have no file.
Error encodingError(std::string path, std::string reason) {
    return FileTransferError(FileTransferError::multipartEncodingFailed, std::move(path), std::move(reason));
}

// True only when a stop check is set and answers true; it then also records the stop in *stopped
// when the caller gave a place for it. An empty StopCheck never stops.
bool shouldStop(const MultipartFormData::StopCheck& stop, bool* stopped) {
    if (!stop || !stop()) return false;
    if (stopped) *stopped = true;
    return true;
}

}  // namespace

MultipartFormData::MultipartFormData(std::string boundary) : boundary_(std::move(boundary)) {}

std::string MultipartFormData::makeBoundary() {
    // 17 bytes hold sixteen hex digits and the NUL; %08llx pads each value to eight digits, and a
    // value no larger than 0xffffffff needs no more, giving 17 + 16 = 33 boundary characters.
    char digits[17] = {};
    std::snprintf(digits, sizeof digits, "%08llx%08llx", static_cast<unsigned long long>(randomInteger(0, 0xffffffff)),
                  static_cast<unsigned long long>(randomInteger(0, 0xffffffff)));
    return std::string("velkora.boundary.") + digits;
}

std::string MultipartFormData::contentType() const { return "multipart/form-data; boundary=" + boundary_; }

std::string MultipartFormData::partHead(const BodyPart& part, bool first) const {
    // Every part but the first begins with the CRLF that ends the previous part's bytes, so the
    // first head with a 33-character boundary starts with 37 bytes and each later head with 39.
    std::string head = first ? "--" + boundary_ + kCRLF : std::string(kCRLF) + "--" + boundary_ + kCRLF;
    for (const auto& [name, value] : part.headers) head += name + ": " + value + kCRLF;
    head += kCRLF;
    return head;
}

std::uint64_t MultipartFormData::contentLength() const {
    // An empty form encodes to nothing, so there is no closing delimiter to count either.
    if (parts_.empty()) return 0;
    std::uint64_t length = 0;
    // Sums the same heads that encodeInto emits plus each part's recorded length: a stream's
    // announced length is taken as given, and a file's is its size when it was appended.
    for (std::size_t i = 0; i < parts_.size(); ++i) length += partHead(parts_[i], i == 0).size() + parts_[i].length;
    // Closing delimiter: CRLF, "--", the boundary, "--", CRLF, which is the boundary length + 8
    // bytes, or 41 for a default boundary.
    return length + std::string(kCRLF).size() + 2 + boundary_.size() + 2 + std::string(kCRLF).size();
}

HTTPHeaders MultipartFormData::contentHeaders(const std::string& name, const std::optional<std::string>& fileName,
                                              const std::optional<std::string>& mimeType) {
    // For name a and fileName x.png this yields form-data; name="a"; filename="x.png", with both
    // values escaped because they sit inside quotes.
    std::string disposition = "form-data; name=\"" + quoted(name) + "\"";
    if (fileName) disposition += "; filename=\"" + quoted(*fileName) + "\"";
    HTTPHeaders headers;
    headers.set("Content-Disposition", disposition);
    // The content type is not quoted, so it is only reduced to a single line.
    if (mimeType) headers.set("Content-Type", singleLine(*mimeType));
    return headers;
}

void MultipartFormData::setError(Error error) {
    // Only the first failure is kept; later failed appends do not replace it, and later successful
    // appends still add their parts.
    if (!error_) error_ = std::move(error);
}

void MultipartFormData::append(Data data, const std::string& name, const std::optional<std::string>& fileName,
                               const std::optional<std::string>& mimeType) {
    BodyPart part;
    part.headers = contentHeaders(name, fileName, mimeType);
    // The length is read before data is moved into the part, while data still holds the bytes.
    part.length = data.size();
    part.data = std::move(data);
    part.source = BodyPart::Source::bytes;
    parts_.push_back(std::move(part));
}

void MultipartFormData::append(const std::filesystem::path& fileURL, const std::string& name) {
    const auto fileName = fileURL.filename().string();
    // A path that ends in a separator, such as uploads/, has an empty filename and so cannot name
    // the part.
    if (fileName.empty()) {
        setError(encodingError(fileURL.string(), "the path does not name a file"));
        return;
    }
    append(fileURL, name, fileName, mimeType(fileURL));
}

void MultipartFormData::append(const std::filesystem::path& fileURL, const std::string& name,
                               const std::string& fileName, const std::string& mimeType) {
    struct stat status {};
    // stat follows symbolic links, so a link to a regular file is accepted and sized by its
    // target.
    if (::stat(fileURL.c_str(), &status) != 0) {
        setError(FileTransferError::fromErrno(FileTransferError::cannotReadFile, fileURL.string(), errno));
        return;
    }
    if (!S_ISREG(status.st_mode)) {
        setError(FileTransferError(FileTransferError::cannotReadFile, fileURL.string(), "not a regular file"));
        return;
    }
    // Readability is checked now, so an unreadable file fails the append rather than the encode;
    // encodeInto still reports an open that fails later.
    if (::access(fileURL.c_str(), R_OK) != 0) {
        setError(FileTransferError::fromErrno(FileTransferError::cannotReadFile, fileURL.string(), errno));
        return;
    }
    BodyPart part;
    part.headers = contentHeaders(name, fileName, mimeType);
    part.file = fileURL;
    // The size is fixed here: encodeInto reads exactly this many bytes, fails if the file has
    // become shorter, and ignores anything added beyond it.
    part.length = static_cast<std::uint64_t>(status.st_size);
    part.source = BodyPart::Source::file;
    parts_.push_back(std::move(part));
}

void MultipartFormData::append(std::shared_ptr<std::istream> stream, std::uint64_t length, const std::string& name,
                               const std::string& fileName, const std::string& mimeType) {
    append(std::move(stream), length, contentHeaders(name, fileName, mimeType));
}

void MultipartFormData::append(std::shared_ptr<std::istream> stream, std::uint64_t length, HTTPHeaders headers) {
    // A null stream becomes the form's error instead of a part, so the form will not encode.
    if (!stream) {
        setError(encodingError("", "a part has no stream"));
        return;
    }
    BodyPart part;
    // Field names and values are reduced to single lines so that caller text cannot add header
    // lines to the part head.
    for (const auto& [field, value] : headers) part.headers.set(singleLine(field), singleLine(value));
    part.stream = std::move(stream);
    part.length = length;
    part.source = BodyPart::Source::stream;
    parts_.push_back(std::move(part));
}

std::optional<Error> MultipartFormData::encodeInto(const Sink& sink, const StopCheck& stop, bool* stopped) {
    // *stopped is cleared first, so a caller that reuses a flag sees only this run's stop.
    if (stopped) *stopped = false;
    // A form with a recorded append error writes nothing to the sink.
    if (error_) return error_;
    auto emit = [&](const std::string& text) {
        return sink(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
    };
    // One buffer serves all file and stream parts, and it is sized only when such a part is
    // reached, so a form made only of byte parts never allocates it.
    std::vector<std::uint8_t> buffer;
    for (std::size_t i = 0; i < parts_.size(); ++i) {
        // A stop here ends the output partway through the form, with no closing delimiter and no
        // error.
        if (shouldStop(stop, stopped)) return std::nullopt;
        auto& part = parts_[i];
        if (auto error = emit(partHead(part, i == 0))) return error;
        switch (part.source) {
            case BodyPart::Source::bytes:
                if (auto error = sink(part.data.data(), part.data.size())) return error;
                break;
            case BodyPart::Source::file: {
                // The file is opened only now, when its bytes are needed; O_CLOEXEC keeps the
                // descriptor out of any child process started while it is open.
                const int descriptor = ::open(part.file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
                if (descriptor < 0) {
                    return FileTransferError::fromErrno(FileTransferError::cannotReadFile, part.file.string(), errno);
                }
                buffer.resize(kChunk);
                std::uint64_t left = part.length;
                std::optional<Error> failure;
                // The loop ends when the recorded length has been sent, on a failure or on a stop;
                // in every case control reaches close before returning.
                while (left > 0 && !failure) {
                    if (shouldStop(stop, stopped)) break;
                    const auto wanted = static_cast<std::size_t>(std::min<std::uint64_t>(left, kChunk));
                    const ssize_t count = ::read(descriptor, buffer.data(), wanted);
                    // A read interrupted by a signal is retried and does not count toward left.
                    if (count < 0 && errno == EINTR) continue;
                    if (count < 0) {
                        failure = FileTransferError::fromErrno(FileTransferError::cannotReadFile, part.file.string(),
                                                               errno);
                    } else if (count == 0) {
                        failure = encodingError(part.file.string(), "the file became shorter after it was added");
                    } else {
                        // A sink error is kept in failure, which ends the loop after the bytes
                        // already counted.
                        failure = sink(buffer.data(), static_cast<std::size_t>(count));
                        left -= static_cast<std::uint64_t>(count);
                    }
                }
                ::close(descriptor);
                if (failure) return failure;
                // A stop inside the file loop leaves through break, so it becomes an early return
                // without error only after the descriptor is closed.
                if (stopped && *stopped) return std::nullopt;
                break;
            }
            case BodyPart::Source::stream: {
                buffer.resize(kChunk);
                std::uint64_t left = part.length;
                while (left > 0) {
                    // A stream has no descriptor to close, so a stop between chunks can return at
                    // once.
                    if (shouldStop(stop, stopped)) return std::nullopt;
                    const auto wanted = static_cast<std::size_t>(std::min<std::uint64_t>(left, kChunk));
                    std::streamsize count = 0;
                    try {
                        // At end of stream read returns fewer bytes than asked; gcount gives the
                        // number actually read, and the shortfall shows up on the next pass as a
                        // count of 0.
                        part.stream->read(reinterpret_cast<char*>(buffer.data()), static_cast<std::streamsize>(wanted));
                        count = part.stream->gcount();
                    } catch (const std::bad_alloc&) {
                        throw;  // out of memory, not a stream that failed
                    } catch (const std::exception& e) {
                        return encodingError("", std::string("a stream failed: ") + e.what());
                    }
                    // bad() separates a failed stream from one that only reached its end: a
                    // 100-byte announced length on a 60-byte stream reads 60 bytes, then 0, and
                    // reports the ended-early reason.
                    if (count <= 0) {
                        return encodingError("", part.stream->bad() ? "a stream failed"
                                                                    : "a stream ended before its announced length");
                    }
                    if (auto error = sink(buffer.data(), static_cast<std::size_t>(count))) return error;
                    left -= static_cast<std::uint64_t>(count);
                }
                break;
            }
        }
    }
    // An empty form writes no closing delimiter, which matches contentLength returning 0.
    if (parts_.empty()) return std::nullopt;
    return emit(std::string(kCRLF) + "--" + boundary_ + "--" + kCRLF);
}

std::optional<Error> MultipartFormData::encode(Data& into, const StopCheck& stop, bool* stopped) {
    // into is cleared even when the form has an error, so it never keeps earlier contents.
    into.clear();
    // Reserving the predicted size lets the appends below fill into without reallocating, as long
    // as the recorded lengths are met.
    if (!error_) into.reserve(static_cast<std::size_t>(contentLength()));
    return encodeInto(
        [&into](const std::uint8_t* bytes, std::size_t count) -> std::optional<Error> {
            into.insert(into.end(), bytes, bytes + count);
            return std::nullopt;
        },
        stop, stopped);
}

std::optional<Error> MultipartFormData::writeEncodedData(const std::filesystem::path& fileURL, const StopCheck& stop,
                                                         bool* stopped) {
    if (error_) return error_;
    // O_EXCL makes an existing file an error instead of overwriting it; the 0666 mode is further
    // narrowed by the process umask.
    const int descriptor = ::open(fileURL.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (descriptor < 0) {
        return FileTransferError::fromErrno(FileTransferError::cannotWriteFile, fileURL.string(), errno);
    }
    // A local flag lets the cleanup below detect a stop even when the caller passes no stopped.
    bool stoppedHere = false;
    auto error = encodeInto(
        [&](const std::uint8_t* bytes, std::size_t count) -> std::optional<Error> {
            while (count > 0) {
                // write may accept fewer bytes than asked, so the loop moves past what was written
                // until the whole chunk is out.
                const ssize_t written = ::write(descriptor, bytes, count);
                if (written < 0) {
                    if (errno == EINTR) continue;
                    return FileTransferError::fromErrno(FileTransferError::cannotWriteFile, fileURL.string(), errno);
                }
                bytes += written;
                count -= static_cast<std::size_t>(written);
            }
            return std::nullopt;
        },
        stop, &stoppedHere);
    // A close failure is reported only when encoding itself succeeded, and an interrupted close is
    // not counted as a failure.
    if (::close(descriptor) != 0 && !error && errno != EINTR) {
        error = FileTransferError::fromErrno(FileTransferError::cannotWriteFile, fileURL.string(), errno);
    }
    if (stopped) *stopped = stoppedHere;
    // On an error or a stop the partly written file is removed, so the path is not left holding an
    // incomplete form.
    if (error || stoppedHere) ::unlink(fileURL.c_str());
    return error;
}

std::string MultipartFormData::mimeType(const std::filesystem::path& file) {
    std::string extension = file.extension().string();
    // extension() keeps the leading dot, so .JPG becomes jpg after this erase and the lowercasing
    // below.
    if (!extension.empty()) extension.erase(0, 1);
    std::transform(extension.begin(), extension.end(), extension.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    static const std::pair<const char*, const char*> kTypes[] = {
        {"txt", "text/plain"},       {"html", "text/html"},        {"htm", "text/html"},
        {"css", "text/css"},         {"csv", "text/csv"},          {"xml", "application/xml"},
        {"json", "application/json"}, {"pdf", "application/pdf"},  {"zip", "application/zip"},
        {"gz", "application/gzip"},  {"png", "image/png"},         {"jpg", "image/jpeg"},
        {"jpeg", "image/jpeg"},      {"gif", "image/gif"},         {"webp", "image/webp"},
        {"svg", "image/svg+xml"},    {"heic", "image/heic"},       {"mp4", "video/mp4"},
        {"mov", "video/quicktime"},  {"mp3", "audio/mpeg"},        {"wav", "audio/wav"},
    };
    // The lookup is an exact, linear match: archive.tar.gz gives gz and application/gzip, while a
    // missing or unlisted extension falls through to the default.
    for (const auto& [known, type] : kTypes) {
        if (extension == known) return type;
    }
    return "application/octet-stream";
}

}  // namespace velkora::platform
