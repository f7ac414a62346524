/*
 * Wraps an optional state reader and an optional keychain, and falls back to defaults for
 * whichever one is missing.
 */
#include "network/VelkoraHostEnvironment.hpp"

#include "network/VelkoraRemoteConfigurationResponse.hpp"
#include "platform/storage/Keychain.hpp"

namespace velkora {

VelkoraHostEnvironment::VelkoraHostEnvironment(Source source, platform::Keychain* keychain)
    : source_(std::move(source)), keychain_(keychain) {}

const std::shared_ptr<const VelkoraHostEnvironment>& VelkoraHostEnvironment::standalone() {
    // The pointer is never deleted, so the returned reference stays valid for the life of the
    // process.
    static const auto* environment =
        new std::shared_ptr<const VelkoraHostEnvironment>(std::make_shared<const VelkoraHostEnvironment>());
    return *environment;
}

VelkoraHostEnvironment::Snapshot VelkoraHostEnvironment::snapshot() const {
    // An empty source gives a default Snapshot: not preproduction and no remote configuration.
    return source_ ? source_() : Snapshot{};
}

platform::Keychain& VelkoraHostEnvironment::keychain() const {
    return keychain_ != nullptr ? *keychain_ : platform::Keychain::standard();
}

}  // namespace velkora
