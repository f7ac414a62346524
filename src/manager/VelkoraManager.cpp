#include "manager/VelkoraManager.hpp"

#include "model/VelkoraConfigurationsAccess.hpp"
#include "model/VelkoraErrorDomain.hpp"
#include "model/VelkoraPageTypeString.hpp"
#include "platform/Random.hpp"
#include "platform/operations/OperationLog.hpp"

#include <cstdlib>

namespace velkora {

bool operationLogsAllowed(const std::optional<std::string>& variable) {
    return variable && variable->find("true") != std::string::npos;
}

VelkoraManagerDependencies VelkoraManagerDependencies::standard() {
    VelkoraManagerDependencies d;
    d.randomInRange = [](std::int64_t low, std::int64_t high) { return platform::randomInteger(low, high); };
    d.makeUUID = [] { return platform::uuidString(); };
    if (const char* value = std::getenv("VELKORA_SHOULD_ALLOW_OPERATION_LOGS")) {
        d.loggingVariable = std::string(value);
    }
    return d;
}

VelkoraManager& VelkoraManager::manager() {
    // Never destroyed: operations may still report to it while the process exits.
    static auto* shared = new std::shared_ptr<VelkoraManager>(make(VelkoraManagerDependencies::standard()));
    return **shared;
}

std::shared_ptr<VelkoraManager> VelkoraManager::make(VelkoraManagerDependencies dependencies) {
    return std::make_shared<VelkoraManager>(std::move(dependencies));
}

VelkoraManager::VelkoraManager(VelkoraManagerDependencies dependencies)
    : dependencies_(std::move(dependencies)), sessionId_(dependencies_.makeUUID()) {
    platform::OperationLog::setEnabled(operationLogsAllowed(dependencies_.loggingVariable));
}

std::optional<VelkoraConfigurations> VelkoraManager::configuration() const {
    std::lock_guard lock(mutex_);
    return configuration_;
}

bool VelkoraManager::isConfigured() const {
    auto config = configuration();
    if (!config) {
        return false;
    }
    auto snapshot = VelkoraConfigurationsAccess::snapshot(*config);
    return (snapshot.clientId || snapshot.tempClientId) && snapshot.trafficSources;
}

std::shared_ptr<VelkoraDelegate> VelkoraManager::loadDelegate() const {
    std::lock_guard lock(mutex_);
    return delegate_.lock();
}

void VelkoraManager::report(Channel channel, const NSError& error) const {
    auto delegate = loadDelegate();
    if (!delegate) {
        return;
    }
    if (channel == Channel::track) {
        delegate->trackResult(nullptr, error);
    } else {
        delegate->getIncentiveResult(nullptr, error);
    }
}

bool VelkoraManager::acceptPageKind(VelkoraPageType pageType, Channel channel) const {
    if (VelkoraPageTypeString::init(pageType)) {
        return true;
    }
    report(channel, convertErrorToNSError(VelkoraErrors::unknownError()));
    return false;
}

bool VelkoraManager::acceptConfigured(Channel channel, const std::string& function) const {
    if (isConfigured()) {
        return true;
    }
    report(channel, convertErrorToNSError(VelkoraErrors::notConfigured(function)));
    return false;
}

void VelkoraManager::setDelegate(std::shared_ptr<VelkoraDelegate> with) {
    std::lock_guard lock(mutex_);
    delegate_ = with;
}

void VelkoraManager::setClientId(std::string clientId, bool isTempClientId) {
    if (auto config = configuration()) {
        VelkoraConfigurationsAccess::setClientId(*config, clientId, isTempClientId);
    }
}

void VelkoraManager::setAttributes(std::map<std::string, std::string> attributesDictionary) {
    if (auto config = configuration()) {
        VelkoraConfigurationsAccess::setAttributes(*config, std::move(attributesDictionary));
    }
}

void VelkoraManager::setTrafficSources(std::vector<std::string> trafficSources) {
    if (auto config = configuration()) {
        VelkoraConfigurationsAccess::setTrafficSources(*config, std::move(trafficSources));
    }
}

void VelkoraManager::configure(VelkoraConfigurations with, std::shared_ptr<VelkoraDelegate> and_) {
    std::lock_guard lock(mutex_);
    delegate_ = and_;
    configuration_ = std::move(with);
}

bool VelkoraManager::admitTrackCall(VelkoraPageType pageView, const std::string& function) {
    return acceptPageKind(pageView, Channel::track) && acceptConfigured(Channel::track, function);
}

void VelkoraManager::trackPageView(VelkoraPageType pageView, VelkoraCart, std::optional<std::string>,
                                   std::optional<std::string>, std::optional<std::string>, bool,
                                   const std::string& function) {
    if (!acceptPageKind(pageView, Channel::track)) {
        return;
    }
    acceptConfigured(Channel::track, function);
}

void VelkoraManager::trackMinimizeView(VelkoraPageType pageView, VelkoraCart, std::optional<std::string>,
                                       const std::string& function) {
    admitTrackCall(pageView, function);
}

void VelkoraManager::trackMaximizeView(VelkoraPageType pageView, VelkoraCart, std::optional<std::string>,
                                       const std::string& function) {
    admitTrackCall(pageView, function);
}

void VelkoraManager::trackCopyCoupon(VelkoraPageType pageView, VelkoraCart, std::optional<std::string>,
                                     const std::string& function) {
    admitTrackCall(pageView, function);
}

void VelkoraManager::trackInsertCouponToCart(VelkoraPageType pageView, VelkoraCart, std::optional<std::string>,
                                             const std::string& function) {
    admitTrackCall(pageView, function);
}

void VelkoraManager::trackItemAddedToCart(VelkoraPageType pageView, VelkoraCart, VelkoraProduct,
                                          const std::string& function) {
    admitTrackCall(pageView, function);
}

void VelkoraManager::trackItemRemovedFromCart(VelkoraPageType pageView, VelkoraCart, VelkoraProduct,
                                              const std::string& function) {
    admitTrackCall(pageView, function);
}

void VelkoraManager::trackCompletedPurchase(VelkoraPageType pageView, VelkoraCart, std::optional<std::string>,
                                            std::optional<std::string>, std::optional<std::vector<std::string>>,
                                            double, bool, const std::string& function) {
    admitTrackCall(pageView, function);
}

void VelkoraManager::trackClearCart(VelkoraPageType pageView, VelkoraCart, std::optional<std::string>,
                                    const std::string& function) {
    admitTrackCall(pageView, function);
}

void VelkoraManager::getIncentive(VelkoraCart, VelkoraPageType pageType, const std::string& function) {
    if (acceptPageKind(pageType, Channel::incentive)) {
        acceptConfigured(Channel::incentive, function);
    }
}

}  // namespace velkora
