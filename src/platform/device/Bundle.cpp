/*
 * Describes the host app's bundle and the library's own from the settings, and turns locale names
 * into language tags for the preferred-language list. Each call to main() takes a fresh snapshot
 * of the settings, so a bundle reflects the settings at the moment it was made.
 * infoDictionaryValue maps four fixed keys onto fields of the bundle info. preferredLanguages
 * tries the settings' list first, then the environment variables in a fixed order, keeping each
 * tag once, and falls back to "en-US".
 */
#include "platform/device/Bundle.hpp"

#include <algorithm>
#include <cstdlib>

#ifndef VELKORA_VERSION_TEXT
#error "VELKORA_VERSION_TEXT must be defined by the build"
#endif

namespace velkora::platform {

Bundle Bundle::main() { return Bundle(VelkoraSettings::current().mainBundle); }

std::optional<Bundle> Bundle::withIdentifier(const std::string& identifier) {
    if (identifier == libraryIdentifier) {
        // The build's version text serves as both the short version and the build version.
        return Bundle(VelkoraBundleInfo{true, "Velkora", std::string(libraryIdentifier), VELKORA_VERSION_TEXT,
                                        VELKORA_VERSION_TEXT});
    }
    auto mainBundle = main();
    // A main bundle without an information dictionary has no identifier, so the comparison is
    // false and it never matches.
    if (mainBundle.bundleIdentifier() == identifier) return mainBundle;
    return std::nullopt;
}

std::optional<std::string> Bundle::bundleIdentifier() const { return infoDictionaryValue("CFBundleIdentifier"); }

std::optional<std::string> Bundle::infoDictionaryValue(std::string_view key) const {
    if (!info_.present) return std::nullopt;
    if (key == "CFBundleExecutable") return info_.executableName;
    if (key == "CFBundleIdentifier") return info_.identifier;
    if (key == "CFBundleShortVersionString") return info_.shortVersion;
    if (key == "CFBundleVersion") return info_.buildVersion;
    return std::nullopt;
}

std::optional<std::string> languageTag(std::string_view locale) {
    // Drop the codeset and modifier: "en_US.UTF-8@euro" -> "en_US".
    locale = locale.substr(0, std::min(locale.find('.'), locale.find('@')));
    // Checked after cutting, so "C.UTF-8" also names no language.
    if (locale.empty() || locale == "C" || locale == "POSIX") return std::nullopt;
    std::string tag;
    std::size_t subtagLength = 0;
    // Digits are refused only in the first subtag: "es_419" gives "es-419", but "1en" gives none.
    bool first = true;
    for (const char c : locale) {
        const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        const bool digit = c >= '0' && c <= '9';
        if (c == '_' || c == '-') {
            // A leading separator or a doubled one ("en__US") leaves an empty subtag, which
            // rejects the whole name.
            if (subtagLength == 0) return std::nullopt;
            tag += '-';
            subtagLength = 0;
            first = false;
        } else if (letter || (digit && !first)) {
            // Letter case is kept as given: "en_US" gives "en-US", not a lower-cased tag.
            if (++subtagLength > 8) return std::nullopt;
            tag += c;
        } else {
            return std::nullopt;
        }
    }
    // A trailing separator ("en_") ends on an empty subtag.
    if (subtagLength == 0) return std::nullopt;
    return tag;
}

std::vector<std::string> preferredLanguages(const VelkoraSettings& settings) {
    std::vector<std::string> languages;
    auto addFrom = [&languages](std::string_view locale) {
        // "en_US" and "en-US" both give "en-US", which is kept once, at its first position.
        if (auto tag = languageTag(locale); tag && std::find(languages.begin(), languages.end(), *tag) == languages.end()) {
            languages.push_back(std::move(*tag));
        }
    };
    for (const auto& entry : settings.preferredLanguages) addFrom(entry);
    // One valid settings entry is enough for the environment to be ignored entirely.
    if (!languages.empty()) return languages;

    for (const char* name : {"LANGUAGE", "LC_ALL", "LANG"}) {
        const char* value = std::getenv(name);
        if (value == nullptr) continue;
        std::string_view list(value);
        while (!list.empty()) {
            const auto colon = list.find(':');
            // "fr::de" yields the pieces "fr", "", and "de"; the empty piece gives no tag and is
            // skipped.
            addFrom(list.substr(0, colon));
            if (colon == std::string_view::npos) break;
            list.remove_prefix(colon + 1);
        }
        // The first variable that gives any tag ends the search, so later variables are not read.
        if (!languages.empty()) return languages;
    }
    return {"en-US"};
}

std::vector<std::string> preferredLanguages() { return preferredLanguages(VelkoraSettings::current()); }

}  // namespace velkora::platform
