/*
 * Checks an installed copy of the library from outside. The C++ and C version constants must
 * agree, and the version string must end in a newline. A tracking call made before configure must
 * then reach the delegate as an error whose text matches the expected one. The exit status, 0 or
 * 1, is the result.
 */
#include <velkora/Velkora.hpp>
#include <velkora/velkora.h>

#include <cstdlib>
#include <iomanip>
#include <iostream>
#include <string>

// Links against the installed library, prints its version constants and drives its front
// door: a call made before configure reports the not-configured error on the calling thread.
struct Delegate : velkora::VelkoraDelegate {
    std::string message;
    void trackResult(std::shared_ptr<const velkora::VelkoraTrackResponse>,
                     std::optional<velkora::NSError> error) override {
        // Only the error's description is kept. A call that reports no error leaves message empty,
        // which fails the comparison at the end.
        if (error) message = error->localizedDescription();
    }
};

int main() {
    const std::string versionString = velkora::VelkoraVersionString;
    std::cout << "VelkoraVersionNumber: " << std::fixed << std::setprecision(1) << velkora::VelkoraVersionNumber << "\n"
              << "VelkoraVersionString: " << versionString;
    // Any mismatch exits with 1 before the delegate is set. The C functions must return the same
    // number and text as the C++ constants, and the string carries its own trailing newline, which
    // is why the print above adds none.
    if (velkora::VelkoraVersionNumber != 6.0 || versionString.empty() || versionString.back() != '\n' ||
        velkora_version_number() != velkora::VelkoraVersionNumber || velkora_version_string() != versionString) {
        return 1;
    }

    auto settings = velkora::VelkoraSettings::current();
    // Storage goes under TMPDIR, or under /tmp when that variable is unset.
    settings.storageDirectory = std::string(std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp") + "/velkora-consumer";
    velkora::VelkoraSettings::set(settings);

    auto delegate = std::make_shared<Delegate>();
    velkora::VelkoraSDK::setDelegate(delegate);
    // No configure call comes before this one, so the delegate is expected to receive the
    // not-configured error before the next line reads it.
    velkora::VelkoraSDK::trackClearCart(velkora::VelkoraPageType::cartPage, velkora::VelkoraCart(), std::nullopt);
    std::cout << delegate->message << "\n";
    const std::string expected =
        "VelkoraSDK was not properly configured, call VelkoraSDK.configure before trying to execute "
        "trackClearCart(pageView:cart:couponCode:)";
    return delegate->message == expected ? 0 : 1;
}
