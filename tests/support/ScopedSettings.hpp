#pragma once

#include <velkora/VelkoraSettings.hpp>

namespace velkora::testing {

/// Restores the settings in force at construction when it goes out of scope.
class ScopedSettings {
public:
    ScopedSettings() : saved_(VelkoraSettings::current()) {}
    ~ScopedSettings() { VelkoraSettings::set(saved_); }
    ScopedSettings(const ScopedSettings&) = delete;
    ScopedSettings& operator=(const ScopedSettings&) = delete;

    /// Changes the settings in force with `change(settings)`.
    template <class Change>
    void update(Change&& change) {
        auto settings = VelkoraSettings::current();
        change(settings);
        VelkoraSettings::set(settings);
    }

    const VelkoraSettings& saved() const noexcept { return saved_; }

private:
    VelkoraSettings saved_;
};

}  // namespace velkora::testing
