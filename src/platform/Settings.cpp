#include <velkora/VelkoraSettings.hpp>

#include <mutex>

namespace velkora {

namespace {
struct SettingsStore {
    std::mutex mutex;
    VelkoraSettings settings;
};

SettingsStore& store() {
    static auto* instance = new SettingsStore();  // never destroyed: read by library threads at exit
    return *instance;
}
}  // namespace

VelkoraSettings VelkoraSettings::current() {
    auto& s = store();
    std::lock_guard lock(s.mutex);
    return s.settings;
}

void VelkoraSettings::set(const VelkoraSettings& settings) {
    auto& s = store();
    std::lock_guard lock(s.mutex);
    s.settings = settings;
}

}  // namespace velkora
