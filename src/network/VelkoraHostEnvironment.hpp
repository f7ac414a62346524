#pragma once

#include <functional>
#include <memory>

namespace velkora {

namespace platform {
class Keychain;
}

class VelkoraRemoteConfigurationResponse;

/// What the host lookup needs to know when a request is sent: whether the configuration in
/// force is a preproduction one, the remote configuration kept so far, and the keychain that
/// keeps hosts between runs. The manager makes one that reads its own state; the network layer
/// never reaches the manager itself.
class VelkoraHostEnvironment {
public:
    struct Snapshot {
        bool isPreproduction = false;
        std::shared_ptr<const VelkoraRemoteConfigurationResponse> remoteConfigurations;
    };
    /// Reads the current state; called on the thread that builds a request URL, never with a
    /// lock of the caller held.
    using Source = std::function<Snapshot()>;

    /// An empty `source` reads as no configuration and no remote configuration; a null
    /// `keychain` stands for platform::Keychain::standard(), opened when first read.
    explicit VelkoraHostEnvironment(Source source = {}, platform::Keychain* keychain = nullptr);

    /// An environment without configuration or remote configuration, on the standard keychain.
    static const std::shared_ptr<const VelkoraHostEnvironment>& standalone();

    Snapshot snapshot() const;
    platform::Keychain& keychain() const;

private:
    Source source_;
    platform::Keychain* keychain_;
};

}  // namespace velkora
