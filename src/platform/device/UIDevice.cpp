/*
 * Describes the device from a snapshot of the settings and reads the machine identifier through a
 * replaceable `uname`, so tests can supply the record.
 */
#include "platform/device/UIDevice.hpp"

#include <cstring>
#include <sys/utsname.h>

namespace velkora::platform {

UIDevice::UIDevice(UIUserInterfaceIdiom idiom, std::string systemName, std::string systemVersion, UnameFunction uname)
    : idiom_(idiom),
      systemName_(std::move(systemName)),
      systemVersion_(std::move(systemVersion)),
      uname_(uname ? std::move(uname) : systemUname()) {}

UIDevice UIDevice::current() {
    const auto settings = VelkoraSettings::current();
    return UIDevice(settings.deviceIdiom, settings.systemName, settings.systemVersion);
}

UnameFunction UIDevice::systemUname() {
    return [](::utsname* record) { return ::uname(record); };
}

std::string UIDevice::machineIdentifier(const UnameFunction& uname) {
    ::utsname record;
    // Zeroing first makes a failed or absent call give the empty text.
    std::memset(&record, 0, sizeof record);
    if (uname) (void)uname(&record);
    std::string identifier;
    for (const char c : record.machine) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte == 0) continue;
        if (byte < 0x80) {
            identifier += static_cast<char>(byte);
        } else {
            // Keep the text valid UTF-8: it goes into JSON bodies as it is.
            identifier += static_cast<char>(0xC0 | (byte >> 6));
            identifier += static_cast<char>(0x80 | (byte & 0x3F));
        }
    }
    return identifier;
}

}  // namespace velkora::platform
