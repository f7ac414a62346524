#pragma once

#include "platform/Error.hpp"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace velkora::platform {

/// A new file with a unique name, open for writing, that is removed again when this object
/// goes unless keep() was called. Downloads are written into one beside their destination and
/// renamed over it, so an existing file is only ever replaced by a complete one.
class TemporaryFile {
public:
    /// A new empty file in `folder`, named `prefix` and random letters; none, with `error`
    /// set, when it cannot be made.
    static std::unique_ptr<TemporaryFile> create(const std::filesystem::path& folder, std::string_view prefix,
                                                 std::optional<Error>& error);

    ~TemporaryFile();
    TemporaryFile(const TemporaryFile&) = delete;
    TemporaryFile& operator=(const TemporaryFile&) = delete;

    const std::filesystem::path& path() const noexcept { return path_; }
    /// Appends all `count` bytes. Downloads call it inside a transport step, which exit waits
    /// for; create() only ever makes a regular file, so this cannot stall on a pipe.
    std::optional<Error> write(const std::uint8_t* bytes, std::size_t count);
    /// Closes the file; it stays on disk while this object lives.
    std::optional<Error> close();
    /// Leaves the file on disk (or wherever it was renamed to) when this object goes.
    void keep() noexcept { kept_ = true; }

    struct Passkey {
        explicit Passkey() = default;
    };
    TemporaryFile(Passkey, int descriptor, std::filesystem::path path);

private:
    int descriptor_;
    std::filesystem::path path_;
    bool kept_ = false;
};

/// The system's folder for temporary files ($TMPDIR, else /tmp).
std::filesystem::path systemTemporaryDirectory();

}  // namespace velkora::platform
