#pragma once

#include <velkora/VelkoraSettings.hpp>

#include <optional>
#include <string>
#include <vector>

namespace velkora::platform {

/// Bundle information: the host app's main bundle (from the settings) and the library's own.
class Bundle {
public:
    /// The host app's bundle, as the current settings describe it.
    static Bundle main();
    /// The library's own bundle, looked up by its identifier "com.quendix.VelkoraSDK".
    static std::optional<Bundle> withIdentifier(const std::string& identifier);

    explicit Bundle(VelkoraBundleInfo info) : info_(std::move(info)) {}
    /// False for a bundle without an information dictionary.
    bool hasInfoDictionary() const noexcept { return info_.present; }
    const VelkoraBundleInfo& info() const noexcept { return info_; }

private:
    VelkoraBundleInfo info_;
};

/// The preferred languages: the settings' list, else from LANGUAGE, LC_ALL or LANG
/// ("en_US.UTF-8" gives "en-US"), else {"en-US"}.
std::vector<std::string> preferredLanguages();

}  // namespace velkora::platform
