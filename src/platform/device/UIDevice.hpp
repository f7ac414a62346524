#pragma once

#include <velkora/VelkoraSettings.hpp>

#include <functional>
#include <string>

struct utsname;

namespace velkora::platform {

using UIUserInterfaceIdiom = VelkoraDeviceIdiom;

/// The `uname` system call's shape, so tests can stand in for the system.
using UnameFunction = std::function<int(::utsname*)>;

/// The device the host app runs on, as the settings describe it.
class UIDevice {
public:
    /// A snapshot of the current settings' device fields, reading the system's `uname`.
    static UIDevice current();

    UIUserInterfaceIdiom userInterfaceIdiom() const noexcept { return idiom_; }
    const std::string& systemName() const noexcept { return systemName_; }
    const std::string& systemVersion() const noexcept { return systemVersion_; }

    /// The hardware machine identifier that `uname` reports, asked afresh on every read.
    /// Never fails: a failed call gives the empty text.
    std::string deviceIdentifier() const { return machineIdentifier(uname_); }

    /// The machine field that `uname` fills: every non-zero byte in order (zero bytes
    /// anywhere in the field are dropped), bytes from 0x80 up taken as the characters of the
    /// same code and written in UTF-8. A record the call leaves untouched stays zero, so a
    /// failed call gives the empty text; the call's result code is not consulted.
    static std::string machineIdentifier(const UnameFunction& uname);

    UIDevice(UIUserInterfaceIdiom idiom, std::string systemName, std::string systemVersion,
             UnameFunction uname = systemUname());

    /// The system's own `uname`.
    static UnameFunction systemUname();

private:
    UIUserInterfaceIdiom idiom_;
    std::string systemName_;
    std::string systemVersion_;
    UnameFunction uname_;
};

}  // namespace velkora::platform
