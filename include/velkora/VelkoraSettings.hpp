#pragma once

#include <velkora/VelkoraExport.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace velkora {

/// Information about the host app, as a bundle's information dictionary would hold it.
/// `present == false` stands for a bundle without an information dictionary.
struct VelkoraBundleInfo {
    bool present = true;
    std::optional<std::string> executableName;  ///< "CFBundleExecutable"
    std::optional<std::string> identifier;      ///< "CFBundleIdentifier"
    std::optional<std::string> shortVersion;    ///< "CFBundleShortVersionString"
    std::optional<std::string> buildVersion;    ///< "CFBundleVersion"
};

/// User-interface idiom of the device the host app runs on.
enum class VelkoraDeviceIdiom { unspecified, phone, pad, tv, carPlay, mac };

/// Process-wide settings of the library. Fill them before the first call of the facade;
/// later changes are seen by values read afterwards (hosts, time limit) but not by
/// objects already created from them (the shared HTTP session's default headers).
struct VELKORA_EXPORT VelkoraSettings {
    // Built-in hosts: a bare host name or IP literal with an optional ":port".
    std::string defaultServer = "api.velkora.io";
    std::string preproductionServer = "preprod-api.velkora.io";
    std::string defaultTrackingServer = "reporting.velkora.io";
    std::string tolvermark = "collect.velkora.io";

    /// URL whose host is probed for reachability before every request.
    std::string reachabilityProbeURL = "https://www.example.com/";

    /// Folder of the user defaults and keychain files. Empty: $XDG_DATA_HOME/velkora,
    /// else ~/.local/share/velkora.
    std::string storageDirectory;

    /// PEM file of certificate authorities to trust instead of the system's. Empty: system store.
    std::string caFile;

    /// Time limit of one request in seconds, counted from when its transfer starts.
    double requestTimeLimitSeconds = 60.0;

    /// Largest reply body accepted, in bytes, counted after decoding (a download's file
    /// likewise). A larger reply fails with NSURLErrorDomain -1103. 0: the default. The
    /// services' replies are a few KB; the default keeps one reply, whatever it holds, within
    /// 64 MB of memory once decoded.
    std::uint64_t maximumReplyBytes = 4u * 1024 * 1024;

    VelkoraDeviceIdiom deviceIdiom = VelkoraDeviceIdiom::phone;
    std::string systemName = "iOS";
    std::string systemVersion = "17.0.0";

    /// The host app's main bundle.
    VelkoraBundleInfo mainBundle{true, "VelkoraHost", "com.example.host", "1.0", "1"};

    /// Preferred languages, most preferred first ("en-US"). Empty: taken from
    /// LANGUAGE, LC_ALL or LANG ("en_US.UTF-8" gives "en-US"), else "en-US".
    std::vector<std::string> preferredLanguages;

    /// The settings in force: a copy, which throws std::bad_alloc when memory for it runs out
    /// (nothing changes then).
    static VelkoraSettings current();
    /// Replaces the settings in force, all of them or, when memory for the copy runs out,
    /// none. Returns true when the new settings are in force, false when nothing changed.
    /// Safe from any thread; never throws.
    static bool set(const VelkoraSettings& settings) noexcept;
};

}  // namespace velkora
