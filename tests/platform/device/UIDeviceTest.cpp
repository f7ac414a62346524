/*
 * Tests how UIDevice reads the machine identifier through an injectable uname function. Zero bytes
 * in the machine field are skipped rather than ending the text. Bytes above 0x7F become the
 * characters of the same code, encoded in UTF-8. The call's return value is ignored. A device from
 * the settings takes its idiom, system name and version from them, and reads the identifier from
 * the real uname on each request.
 */
#include "platform/device/UIDevice.hpp"

#include <velkora/VelkoraSettings.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <sys/utsname.h>

namespace velkora::platform {
namespace {

/// A uname that fills the machine field with `bytes` (the rest stays as it was) and reports `result`.
UnameFunction unameWithMachine(std::string bytes, int result = 0) {
    // The copy is capped at the field's size, so a longer string writes nothing past the machine
    // field. The rest of the record keeps whatever the caller put there.
    return [bytes = std::move(bytes), result](::utsname* record) {
        std::memcpy(record->machine, bytes.data(), std::min(bytes.size(), sizeof record->machine));
        std::memcpy(record->sysname, "Linux", 5);
        return result;
    };
}

TEST(UIDeviceTest, MachineIdentifierFromTheMachineField) {
    // This is the field's size in bytes. It is used for the case that fills the field completely
    // with no zero byte at all.
    constexpr std::size_t field = sizeof(::utsname::machine);
    struct Case {
        const char* what;
        UnameFunction uname;
        std::string expected;
    };
    // Each case pairs a uname replacement with the text expected. A function that writes nothing,
    // and an empty UnameFunction, are both expected to give an empty identifier.
    const std::vector<Case> cases{
        {"eight characters then zero bytes", unameWithMachine("iPhone14"), "iPhone14"},
        {"usual machine name", unameWithMachine("x86_64"), "x86_64"},
        {"zero bytes between letters are dropped", unameWithMachine(std::string("A\0B", 3)), "AB"},
        {"leading zero bytes are dropped", unameWithMachine(std::string("\0\0arm64", 7)), "arm64"},
        {"a field without any zero byte", unameWithMachine(std::string(field, 'M')), std::string(field, 'M')},
        {"bytes above 0x7F become the characters of the same code",
         unameWithMachine("caf\xe9"), "caf\xc3\xa9"},
        {"a failed call that leaves the record untouched", [](::utsname*) { return -1; }, ""},
        {"a failed call is not consulted: what it wrote counts", unameWithMachine("partial", -1), "partial"},
        {"no function at all", UnameFunction(), ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(UIDevice::machineIdentifier(c.uname), c.expected) << c.what;
    }
}

TEST(UIDeviceTest, DeviceIdentifierAsksAfreshOnEveryRead) {
    int calls = 0;
    // The callback counts its calls, which lets the test show that the identifier is read again on
    // every request instead of being kept.
    UIDevice device(VelkoraDeviceIdiom::phone, "iOS", "17.0.0", [&calls](::utsname* record) {
        ++calls;
        std::memcpy(record->machine, "iPad8,1", 7);
        return 0;
    });
    EXPECT_EQ(device.deviceIdentifier(), "iPad8,1");
    EXPECT_EQ(device.deviceIdentifier(), "iPad8,1");
    EXPECT_EQ(calls, 2);
}

TEST(UIDeviceTest, CurrentDeviceFollowsTheSettingsAndTheSystem) {
    const auto saved = VelkoraSettings::current();
    auto settings = saved;
    settings.deviceIdiom = VelkoraDeviceIdiom::pad;
    settings.systemName = "iPadOS";
    settings.systemVersion = "16.4.1";
    // The settings are restored right after current(), so later tests see the saved ones.
    VelkoraSettings::set(settings);
    const auto device = UIDevice::current();
    VelkoraSettings::set(saved);

    EXPECT_EQ(device.userInterfaceIdiom(), VelkoraDeviceIdiom::pad);
    EXPECT_EQ(device.systemName(), "iPadOS");
    EXPECT_EQ(device.systemVersion(), "16.4.1");

    ::utsname system{};
    ASSERT_EQ(::uname(&system), 0);
    // The identifier is compared with the real uname's machine field, showing that current()
    // installs the system call and not a value from the settings.
    EXPECT_EQ(device.deviceIdentifier(), std::string(system.machine));
    EXPECT_FALSE(device.deviceIdentifier().empty());
}

}  // namespace
}  // namespace velkora::platform
