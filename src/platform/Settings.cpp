#include <velkora/VelkoraSettings.hpp>

#include "platform/dispatch/ForkSafety.hpp"

#include <mutex>
#include <optional>
#include <utility>

namespace velkora {

namespace {
struct SettingsStore {
    platform::ForkLockedMutex mutex{platform::ForkLockRank::settings, "the settings"};
    VelkoraSettings settings;
};

SettingsStore& store() {
    static auto* instance = [] {
        auto* made = new SettingsStore();  // never destroyed: read by library threads at exit
        // Library threads read the settings all the time; a forked child may still read them.
        platform::addForkLock(made->mutex);
        return made;
    }();
    return *instance;
}

// Made while the library loads, so that no thread is still making it when a process forks.
[[maybe_unused]] const bool storeMadeAtLoad = (store(), true);
}  // namespace

VelkoraSettings VelkoraSettings::current() {
    auto& s = store();
    std::lock_guard lock(s.mutex);
    return s.settings;
}

bool VelkoraSettings::set(const VelkoraSettings& settings) noexcept {
    // The copy is made first, where a failure changes nothing; what is swapped in cannot fail.
    std::optional<VelkoraSettings> copy;
    try {
        copy.emplace(settings);
    } catch (...) {
        return false;  // no memory: the settings in force stay whole
    }
    auto& s = store();
    {
        std::lock_guard lock(s.mutex);
        std::swap(s.settings, *copy);
    }
    return true;  // the old values are freed on the way out, outside the lock
}

}  // namespace velkora
