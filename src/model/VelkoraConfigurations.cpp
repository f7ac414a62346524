/*
 * Holds a configuration's fields in one State shared by all its copies and reached only through
 * VelkoraConfigurationsAccess. make sets the constant fields once, before the State is shared, so
 * reading them needs no lock. The variable fields change through the setters and are read under
 * the State's mutex, singly or all together through snapshot. frozenCopy builds a separate State
 * from a snapshot, which detaches the copy from later setter calls. setShouldTrackUser redraws the
 * sampling flag from a random integer and a remote percentage.
 */
#include <velkora/VelkoraConfigurations.hpp>

#include "model/VelkoraConfigurationsAccess.hpp"
#include "platform/Random.hpp"
#include "platform/storage/UserDefaults.hpp"

#include <mutex>

namespace velkora {

struct VelkoraConfigurations::State {
    // Constant after creation.
    std::string retailerVisitor;
    std::string accountId;
    DeviceType deviceType = DeviceType::mobileApp;
    bool isPreproduction = false;

    // Written by the app's setters and by the remote-configuration observer; read anywhere.
    mutable std::mutex mutex;
    std::optional<std::string> clientId;
    std::optional<std::string> tempClientId;
    std::optional<std::map<std::string, std::string>> attributes;
    std::optional<std::vector<std::string>> trafficSources;
    bool shouldTrackUser = false;
};

namespace {

// The id is created under the store's file lock: configurations made at the same moment, in
// threads of one process or in processes of one app, agree on the id stored first.
std::string persistedVisitorId(platform::UserDefaults* userDefaults) {
    // The catch below covers both a failure to open the standard store and a failure of
    // findOrStore.
    try {
        platform::UserDefaults& store = userDefaults ? *userDefaults : platform::UserDefaults::standard();
        // When the file cannot be written the id lives in memory for this run.
        return store.findOrStore(VelkoraConfigurationsAccess::uuidKey, [] { return platform::uuidString(); });
    } catch (...) {
        // Creating a configuration never fails: without a usable store the id lives for this run.
        return platform::uuidString();
    }
}

}  // namespace

VelkoraConfigurations::VelkoraConfigurations(std::string with, std::optional<std::string> clientId,
                                             std::optional<std::string> tempClientId,
                                             std::optional<std::string> retailerVisitor, bool isPreproduction,
                                             std::optional<std::map<std::string, std::string>> attributes,
                                             std::optional<std::vector<std::string>> trafficSources)
    : VelkoraConfigurations(VelkoraConfigurationsAccess::make(std::move(with), std::move(clientId),
                                                             std::move(tempClientId), std::move(retailerVisitor),
                                                             isPreproduction, std::move(attributes),
                                                             std::move(trafficSources), nullptr)) {}

VelkoraConfigurations VelkoraConfigurationsAccess::make(
    std::string accountId, std::optional<std::string> clientId, std::optional<std::string> tempClientId,
    std::optional<std::string> retailerVisitor, bool isPreproduction,
    std::optional<std::map<std::string, std::string>> attributes,
    std::optional<std::vector<std::string>> trafficSources, platform::UserDefaults* userDefaults) {
    // A fresh State for each call, so configurations made separately never share fields or a lock.
    auto state = std::make_shared<VelkoraConfigurations::State>();
    state->isPreproduction = isPreproduction;
    state->accountId = std::move(accountId);
    if (retailerVisitor) {
        // The app's own id: the stored one is neither read nor written.
        state->retailerVisitor = std::move(*retailerVisitor);
    } else {
        // The store is opened only on this branch, so a configuration given the app's own visitor
        // id leaves the device store untouched.
        state->retailerVisitor = persistedVisitorId(userDefaults);
    }
    state->deviceType = DeviceType::getCurrentDevice();
    state->attributes = std::move(attributes);
    state->trafficSources = std::move(trafficSources);
    // Exactly one identity is set, in this order. For example, given clientId "c1" and
    // tempClientId "t1", clientId becomes "c1" and tempClientId stays none. With neither given,
    // the temporary id becomes the visitor id, which is why the visitor id has to be settled above
    // first.
    if (clientId) {
        state->clientId = std::move(clientId);
    } else if (tempClientId) {
        state->tempClientId = std::move(tempClientId);
    } else {
        state->tempClientId = state->retailerVisitor;
    }
    return VelkoraConfigurations(std::move(state));
}

VelkoraConfigurationsAccess::Snapshot VelkoraConfigurationsAccess::snapshot(
    const VelkoraConfigurations& configuration) {
    const auto& s = *configuration.state_;
    // The constant fields need no lock, but copying them in the same locked step keeps the whole
    // Snapshot from one moment.
    std::lock_guard lock(s.mutex);
    return Snapshot{s.retailerVisitor, s.clientId,       s.tempClientId,   s.accountId,      s.deviceType,
                    s.isPreproduction, s.attributes,     s.trafficSources, s.shouldTrackUser};
}

// The new State has its own mutex, so isSame is false against the original, and setter calls on
// either one do not reach the other.
VelkoraConfigurations VelkoraConfigurationsAccess::frozenCopy(const VelkoraConfigurations& configuration) {
    auto s = snapshot(configuration);
    auto state = std::make_shared<VelkoraConfigurations::State>();
    state->retailerVisitor = std::move(s.retailerVisitor);
    state->accountId = std::move(s.accountId);
    state->deviceType = s.deviceType;
    state->isPreproduction = s.isPreproduction;
    state->clientId = std::move(s.clientId);
    state->tempClientId = std::move(s.tempClientId);
    state->attributes = std::move(s.attributes);
    state->trafficSources = std::move(s.trafficSources);
    state->shouldTrackUser = s.shouldTrackUser;
    return VelkoraConfigurations(std::move(state));
}

// No lock is taken: these four fields are written only in make, before the State is shared. Each
// returned reference stays valid only while some copy of the configuration holds the State.
const std::string& VelkoraConfigurationsAccess::retailerVisitor(const VelkoraConfigurations& configuration) noexcept {
    return configuration.state_->retailerVisitor;
}

const std::string& VelkoraConfigurationsAccess::accountId(const VelkoraConfigurations& configuration) noexcept {
    return configuration.state_->accountId;
}

DeviceType VelkoraConfigurationsAccess::deviceType(const VelkoraConfigurations& configuration) noexcept {
    return configuration.state_->deviceType;
}

bool VelkoraConfigurationsAccess::isPreproduction(const VelkoraConfigurations& configuration) noexcept {
    return configuration.state_->isPreproduction;
}

// A copy is returned, not a reference, so a setter running on another thread cannot change the
// value while the caller reads it.
std::optional<std::string> VelkoraConfigurationsAccess::clientId(const VelkoraConfigurations& configuration) {
    std::lock_guard lock(configuration.state_->mutex);
    return configuration.state_->clientId;
}

std::optional<std::string> VelkoraConfigurationsAccess::tempClientId(const VelkoraConfigurations& configuration) {
    std::lock_guard lock(configuration.state_->mutex);
    return configuration.state_->tempClientId;
}

std::optional<std::map<std::string, std::string>> VelkoraConfigurationsAccess::attributes(
    const VelkoraConfigurations& configuration) {
    std::lock_guard lock(configuration.state_->mutex);
    return configuration.state_->attributes;
}

std::optional<std::vector<std::string>> VelkoraConfigurationsAccess::trafficSources(
    const VelkoraConfigurations& configuration) {
    std::lock_guard lock(configuration.state_->mutex);
    return configuration.state_->trafficSources;
}

bool VelkoraConfigurationsAccess::shouldTrackUser(const VelkoraConfigurations& configuration) {
    std::lock_guard lock(configuration.state_->mutex);
    return configuration.state_->shouldTrackUser;
}

void VelkoraConfigurationsAccess::setClientId(const VelkoraConfigurations& configuration,
                                              const std::string& clientId, bool isTempClientId) {
    auto& s = *configuration.state_;
    std::lock_guard lock(s.mutex);
    (isTempClientId ? s.tempClientId : s.clientId) = clientId;
}

void VelkoraConfigurationsAccess::setAttributes(const VelkoraConfigurations& configuration,
                                                std::optional<std::map<std::string, std::string>> attributesDictionary) {
    auto& s = *configuration.state_;
    std::lock_guard lock(s.mutex);
    s.attributes = std::move(attributesDictionary);
}

void VelkoraConfigurationsAccess::setTrafficSources(const VelkoraConfigurations& configuration,
                                                    std::optional<std::vector<std::string>> trafficSources) {
    auto& s = *configuration.state_;
    std::lock_guard lock(s.mutex);
    s.trafficSources = std::move(trafficSources);
}

void VelkoraConfigurationsAccess::setShouldTrackUser(const VelkoraConfigurations& configuration,
                                                     std::int64_t remotePrecent) {
    // Production draws come from the platform's source; the overload below takes another source.
    setShouldTrackUser(configuration, remotePrecent, platform::randomInteger);
}

void VelkoraConfigurationsAccess::setShouldTrackUser(const VelkoraConfigurations& configuration,
                                                     std::int64_t remotePrecent,
                                                     const platform::RandomIntegerSource& random) {
    // 100 draws (0-99): a percentage of 100 samples every session, as a percentage should.
    const std::int64_t draw = random ? random(0, 99) : platform::randomInteger(0, 99);
    // For example, with remotePrecent 30 the draws 0 to 29 are sampled: 30 of the 100 equally
    // likely values.
    const bool sampled = draw < remotePrecent;
    auto& s = *configuration.state_;
    // The draw is made before the lock is taken, so the random source never runs while the lock is
    // held.
    std::lock_guard lock(s.mutex);
    s.shouldTrackUser = sampled;
}

}  // namespace velkora
