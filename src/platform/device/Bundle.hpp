#pragma once

#include <velkora/VelkoraSettings.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velkora::platform {

/// Bundle information: the host app's main bundle (from the settings) and the library's own.
class Bundle {
public:
    /// The identifier of the library's own bundle.
    static constexpr std::string_view libraryIdentifier = "com.quendix.VelkoraSDK";

    /// The host app's bundle, as the current settings describe it.
    static Bundle main();
    /// The library's own bundle for "com.quendix.VelkoraSDK" (its short version is the
    /// library's version text), the main bundle for the main bundle's identifier, else none.
    static std::optional<Bundle> withIdentifier(const std::string& identifier);

    explicit Bundle(VelkoraBundleInfo info) : info_(std::move(info)) {}
    /// False for a bundle without an information dictionary.
    bool hasInfoDictionary() const noexcept { return info_.present; }
    const VelkoraBundleInfo& info() const noexcept { return info_; }

    /// The "CFBundleIdentifier" entry; none without an information dictionary.
    std::optional<std::string> bundleIdentifier() const;
    /// The entry of the information dictionary under `key` ("CFBundleExecutable",
    /// "CFBundleIdentifier", "CFBundleShortVersionString", "CFBundleVersion"); none for other
    /// keys, a missing entry, or a bundle without an information dictionary.
    std::optional<std::string> infoDictionaryValue(std::string_view key) const;

private:
    VelkoraBundleInfo info_;
};

/// The preferred languages as language tags, most preferred first: the settings' list, else
/// the first of LANGUAGE (a colon-separated list), LC_ALL and LANG that names a language
/// ("en_US.UTF-8" gives "en-US"; "C" and "POSIX" name none), else {"en-US"}. Entries that
/// are not language tags are left out, so the list is safe to put into a header.
std::vector<std::string> preferredLanguages();
/// The same, from `settings` instead of the settings in force.
std::vector<std::string> preferredLanguages(const VelkoraSettings& settings);

/// The language tag of a locale name or tag ("en_US.UTF-8@euro" gives "en-US", "de" gives
/// "de"); none for "C", "POSIX", the empty text and anything that is not a language tag.
std::optional<std::string> languageTag(std::string_view locale);

}  // namespace velkora::platform
