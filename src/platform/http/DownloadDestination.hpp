#pragma once

#include <filesystem>
#include <functional>

namespace velkora::platform {

class HTTPURLResponse;

/// Where a downloaded body goes, and how it is put there.
struct DownloadDestination {
    struct Options {
        /// Make the folders on the way to the file that do not exist yet.
        bool createIntermediateDirectories = false;
        /// Replace a file that is already there; without it such a file ends the download
        /// with an error and stays as it was.
        bool removePreviousFile = false;
    };

    std::filesystem::path fileURL;
    Options options;
};

/// Says where a download goes, given the HTTP response. Asked on the network thread when the
/// body begins to arrive (the body is written beside that destination) and again once it has
/// arrived completely (where it is put); a different second answer moves the file there.
/// The first time is inside a transport step, which exit waits for: answer at once, without
/// waiting on other threads or on locks that app code can hold.
using DownloadDestinationRule = std::function<DownloadDestination(const HTTPURLResponse& response)>;

}  // namespace velkora::platform
