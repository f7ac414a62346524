#include "manager/VelkoraManager.hpp"

#include "manager/VelkoraSDKQueue.hpp"
#include "model/VelkoraConfigurationsAccess.hpp"
#include "model/VelkoraErrorDomain.hpp"
#include "model/VelkoraKeychain.hpp"
#include "model/VelkoraPageTypeString.hpp"
#include "network/VelkoraRemoteConfigurationResponse.hpp"
#include "network/VelkoraRemoteConfigurationsOperation.hpp"
#include "network/VelkoraUrls.hpp"
#include "platform/Random.hpp"
#include "platform/dispatch/CallbackExecutor.hpp"
#include "platform/dispatch/DispatchQueue.hpp"
#include "platform/dispatch/ForkSafety.hpp"
#include "platform/http/Session.hpp"
#include "platform/operations/OperationError.hpp"
#include "platform/operations/OperationLog.hpp"
#include "platform/operations/OperationQueue.hpp"
#include "platform/storage/Keychain.hpp"

#include <cstdlib>
#include <utility>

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
    d.session = platform::Session::shared();
    d.queue = VelkoraSDKQueue::sdkQueue();
    return d;
}

namespace {

// No function-local static: a forked child must never find its guard left held by a thread
// that was making the shared manager when the parent forked. Constant-initialized, both.
constinit platform::ForkLockedMutex sharedManagerCreation{platform::ForkLockRank::sharedManagerCreation,
                                                         "the shared manager's creation"};
// Its owner, never destroyed: operations may still report to it while the process exits.
std::atomic<std::shared_ptr<VelkoraManager>*> sharedManager{nullptr};

}  // namespace

VelkoraManager& VelkoraManager::manager() {
    if (auto* shared = sharedManager.load(std::memory_order_acquire)) {
        return **shared;
    }
    std::lock_guard lock(sharedManagerCreation);
    if (auto* shared = sharedManager.load(std::memory_order_relaxed)) {
        return **shared;
    }
    auto* made = new std::shared_ptr<VelkoraManager>(make(VelkoraManagerDependencies::standard()));
    sharedManager.store(made, std::memory_order_release);
    // Its threads run in this process only.
    platform::markLibraryProcess();
    return **made;
}

// Registered while the library loads, before any of its threads exist. A fork waits for a
// shared manager being made, and a forked child reads the delegate under the manager's lock,
// so that lock is never left held by a thread the child does not have.
bool VelkoraManager::registerForkLocks() {
    platform::addForkLock(sharedManagerCreation);
    platform::addForkLock(
        platform::ForkLockRank::manager,
        [] {
            if (auto* shared = sharedManager.load(std::memory_order_acquire)) (*shared)->mutex_.lock();
        },
        [] {
            if (auto* shared = sharedManager.load(std::memory_order_acquire)) (*shared)->mutex_.unlock();
        });
    return true;
}

const bool VelkoraManager::forkLocksRegistered_ = VelkoraManager::registerForkLocks();

namespace {

const std::shared_ptr<platform::DispatchQueue>& sharedApplyQueue() {
    // Never destroyed: an apply step may still wait for a file lock while the process exits.
    static const auto* queue = new std::shared_ptr<platform::DispatchQueue>(
        std::make_shared<platform::DispatchQueue>("com.quendix.Velkora.RemoteConfigurations"));
    return *queue;
}

}  // namespace

std::shared_ptr<VelkoraManager> VelkoraManager::make(VelkoraManagerDependencies dependencies) {
    return std::make_shared<VelkoraManager>(std::move(dependencies));
}

VelkoraManager::VelkoraManager(VelkoraManagerDependencies dependencies)
    : dependencies_(std::move(dependencies)),
      sessionManager_(dependencies_.session ? dependencies_.session : platform::Session::shared()),
      queue_(dependencies_.queue ? dependencies_.queue : VelkoraSDKQueue::sdkQueue()),
      sessionId_(dependencies_.makeUUID ? dependencies_.makeUUID() : platform::uuidString()) {
    platform::OperationLog::setEnabled(operationLogsAllowed(dependencies_.loggingVariable));
}

std::optional<VelkoraConfigurations> VelkoraManager::configuration() const {
    std::lock_guard lock(mutex_);
    return configuration_;
}

namespace {

bool isConfiguredSnapshot(const VelkoraConfigurationsAccess::Snapshot& snapshot) {
    return (snapshot.clientId || snapshot.tempClientId) && snapshot.trafficSources;
}

}  // namespace

bool VelkoraManager::isConfigured() const {
    auto config = configuration();
    if (!config) {
        return false;
    }
    return isConfiguredSnapshot(VelkoraConfigurationsAccess::snapshot(*config));
}

std::shared_ptr<VelkoraDelegate> VelkoraManager::loadDelegate() const {
    std::lock_guard lock(mutex_);
    return delegate_.lock();
}

namespace {

// Made while the library loads, never destroyed: logging from a failure path makes nothing.
const platform::LogChannel* const managerLog = new platform::LogChannel("VelkoraManager");

// A delegate that throws must not take the app down from a library thread.
template <class Call>
void callDelegate(Call&& call) noexcept {
    try {
        std::forward<Call>(call)();
    } catch (...) {
        managerLog->error("the delegate threw");
    }
}

}  // namespace

void VelkoraManager::report(Channel channel, const NSError& error) const {
    auto delegate = loadDelegate();
    if (!delegate) return;
    if (channel == Channel::track) {
        callDelegate([&] { delegate->trackResult(nullptr, error); });
    } else {
        callDelegate([&] { delegate->getIncentiveResult(nullptr, error); });
    }
}

VelkoraManager::CallReport::CallReport(Channel channel)
    : channel_(channel), error_(platform::unknownErrorValue().bridged()) {
    platform::CallbackExecutor::shared();  // made here if need be, where a failure is the caller's
}

void VelkoraManager::CallReport::postStandIn(const VelkoraManager& manager,
                                             const std::shared_ptr<CallReport>& report) noexcept {
    {
        std::lock_guard lock(manager.mutex_);
        if (manager.delegate_.expired()) return;
        report->delegate_ = manager.delegate_;
    }
    report->self_ = report;  // until it has run
    platform::CallbackExecutor::shared().post(static_cast<platform::WorkItem&>(*report));
}

void VelkoraManager::CallReport::perform() noexcept {
    const std::shared_ptr<CallReport> self = std::move(self_);  // may be the last: nothing is used after
    auto delegate = delegate_.lock();
    if (!delegate || !error_) return;
    if (channel_ == Channel::track) {
        callDelegate([&] { delegate->trackResult(nullptr, std::move(error_)); });
    } else {
        callDelegate([&] { delegate->getIncentiveResult(nullptr, std::move(error_)); });
    }
}

void VelkoraManager::CallReport::discard() noexcept { self_.reset(); }

void VelkoraManager::reportCallFailure(Channel channel) const {
    report(channel, platform::UnknownError().bridged());
}

// App code never runs on the operations' workers: a slow callback would stall every exchange.
// The queued task holds the delegate weakly: the manager never keeps one alive, and a delegate
// the app let go of while its report waited for a thread gets nothing.
void VelkoraManager::postReports(std::optional<TrackReport> track, std::optional<IncentiveReport> incentive) const {
    std::weak_ptr<VelkoraDelegate> weak;
    {
        std::lock_guard lock(mutex_);
        if (delegate_.expired()) return;
        weak = delegate_;
    }
    platform::CallbackExecutor::shared().post(
        [weak = std::move(weak), track = std::move(track), incentive = std::move(incentive)]() mutable {
            if (track) {
                auto delegate = weak.lock();
                if (!delegate) return;
                callDelegate([&] { delegate->trackResult(std::move(track->with), std::move(track->and_)); });
            }
            if (incentive) {
                // Looked up again: the track callback may have dropped the last reference.
                auto delegate = weak.lock();
                if (!delegate) return;
                callDelegate(
                    [&] { delegate->getIncentiveResult(std::move(incentive->with), std::move(incentive->and_)); });
            }
        });
}

void VelkoraManager::reportTrack(std::shared_ptr<const VelkoraTrackResponse> with, std::optional<NSError> and_) const {
    postReports(TrackReport{std::move(with), std::move(and_)}, std::nullopt);
}

void VelkoraManager::reportIncentive(std::shared_ptr<const VelkoraIncentiveResponse> with,
                                     std::optional<NSError> and_) const {
    postReports(std::nullopt, IncentiveReport{std::move(with), std::move(and_)});
}

std::shared_ptr<const VelkoraIncentiveResponse> VelkoraManager::lastReceivedIncentiveResposne() const {
    std::lock_guard lock(mutex_);
    return lastReceivedIncentiveResposne_;
}

VelkoraManager::RecordSources VelkoraManager::recordSources(bool pageView) {
    RecordSources sources;
    std::lock_guard lock(mutex_);
    if (configuration_) {
        sources.configuration = VelkoraConfigurationsAccess::frozenCopy(*configuration_);
        const auto snapshot = VelkoraConfigurationsAccess::snapshot(*sources.configuration);
        sources.configured = isConfiguredSnapshot(snapshot);
        // Sampling alone decides the statistics, configured or not.
        sources.sampled = snapshot.shouldTrackUser;
    }
    sources.lastIncentive = lastReceivedIncentiveResposne_;
    // Tested and cleared in one step, so concurrent first page views send one "AppStarted".
    if (pageView && sources.sampled && isFirstTimeTrackingPageView_) {
        isFirstTimeTrackingPageView_ = false;
        sources.appStarted = true;
    }
    return sources;
}

bool VelkoraManager::refusedInForkedChild(Channel channel) const {
    if (!platform::inForkedChild()) {
        return false;
    }
    // None of the library's threads exist here: nothing queued would ever run or be reported.
    report(channel, NSError(VelkoraForkedChildErrorDomain, VelkoraForkedChildErrorCode,
                            {{NSLocalizedDescriptionKey,
                              "Velkora cannot run in a process forked from the one where it started; "
                              "use it in that process, or in a new program started with exec."}}));
    return true;
}

bool VelkoraManager::acceptPageKind(VelkoraPageType pageType, Channel channel) const {
    if (VelkoraPageTypeString::init(pageType)) {
        return true;
    }
    report(channel, convertErrorToNSError(VelkoraErrors::unknownError()));
    return false;
}

std::optional<NSError> VelkoraManager::refusalIfUnconfigured(const RecordSources& sources,
                                                            const std::string& function) {
    if (sources.configured) {
        return std::nullopt;
    }
    return convertErrorToNSError(VelkoraErrors::notConfigured(function));
}

bool VelkoraManager::acceptConfigured(const RecordSources& sources, Channel channel,
                                      const std::string& function) const {
    auto refusal = refusalIfUnconfigured(sources, function);
    if (!refusal) {
        return true;
    }
    report(channel, *refusal);
    return false;
}

void VelkoraManager::setDelegate(std::shared_ptr<VelkoraDelegate> with) {
    std::lock_guard lock(mutex_);
    delegate_ = with;
}

void VelkoraManager::setClientId(std::string clientId, bool isTempClientId) {
    if (platform::inForkedChild()) return;  // the configuration's lock may be held for good
    if (auto config = configuration()) {
        VelkoraConfigurationsAccess::setClientId(*config, clientId, isTempClientId);
    }
}

void VelkoraManager::setAttributes(std::map<std::string, std::string> attributesDictionary) {
    if (platform::inForkedChild()) return;
    if (auto config = configuration()) {
        VelkoraConfigurationsAccess::setAttributes(*config, std::move(attributesDictionary));
    }
}

void VelkoraManager::setTrafficSources(std::vector<std::string> trafficSources) {
    if (platform::inForkedChild()) return;
    if (auto config = configuration()) {
        VelkoraConfigurationsAccess::setTrafficSources(*config, std::move(trafficSources));
    }
}

void VelkoraManager::configure(VelkoraConfigurations with, std::shared_ptr<VelkoraDelegate> and_) {
    if (platform::inForkedChild()) {
        // Only the delegate: it receives the forked-child errors of the calls that follow.
        setDelegate(std::move(and_));
        return;
    }
    const std::string accountId = VelkoraConfigurationsAccess::accountId(with);
    std::uint64_t generation = 0;
    {
        std::lock_guard lock(mutex_);
        delegate_ = and_;
        configuration_ = std::move(with);
        generation = ++configureGeneration_;
    }
    // Every call fetches, whatever the configuration holds; never under the lock. Taken from
    // here on, the call is done whole: a fetch that cannot be queued (no memory, no thread) is
    // one that failed, which changes nothing and is not reported.
    try {
        queueRemoteConfigurationsFetch(accountId, generation);
    } catch (...) {
    }
}

std::shared_ptr<const VelkoraRemoteConfigurationResponse> VelkoraManager::remoteConfigurations() const {
    std::lock_guard lock(mutex_);
    return remoteConfigurations_;
}

VelkoraHostEnvironment::Snapshot VelkoraManager::hostSnapshot() const {
    std::lock_guard lock(mutex_);
    VelkoraHostEnvironment::Snapshot snapshot;
    snapshot.isPreproduction = configuration_ && VelkoraConfigurationsAccess::isPreproduction(*configuration_);
    snapshot.remoteConfigurations = remoteConfigurations_;
    return snapshot;
}

std::shared_ptr<const VelkoraHostEnvironment> VelkoraManager::hostEnvironment() const {
    std::call_once(hostEnvironmentOnce_, [this] {
        std::weak_ptr<const VelkoraManager> weak = weak_from_this();
        hostEnvironment_ = std::make_shared<const VelkoraHostEnvironment>(
            [weak] {
                auto self = weak.lock();
                return self ? self->hostSnapshot() : VelkoraHostEnvironment::Snapshot{};
            },
            dependencies_.keychain);
    });
    return hostEnvironment_;
}

platform::Keychain& VelkoraManager::keychain() const {
    return dependencies_.keychain != nullptr ? *dependencies_.keychain : platform::Keychain::standard();
}

const std::shared_ptr<platform::DispatchQueue>& VelkoraManager::applyQueue() const {
    return dependencies_.applyQueue ? dependencies_.applyQueue : sharedApplyQueue();
}

void VelkoraManager::queueRemoteConfigurationsFetch(const std::string& accountId, std::uint64_t generation) {
    VelkoraRemoteConfigurationsTaskBuilder builder(hostEnvironment());
    builder.setQueue(queue_->underlyingQueue());
    auto operation = std::make_shared<VelkoraRemoteConfigurationsOperation>(VelkoraRemoteConfigurationRequest(accountId),
                                                                            std::move(builder), sessionManager_);
    std::weak_ptr<VelkoraManager> weak = weak_from_this();
    operation->addDidFinishObserver([weak, generation](const std::shared_ptr<platform::Operation>& finished,
                                                       const std::optional<platform::Error>&) {
        auto self = weak.lock();
        const auto* fetch = dynamic_cast<const VelkoraRemoteConfigurationsOperation*>(finished.get());
        if (!self || fetch == nullptr) return;
        // Only a decoded reply counts; failures change nothing and are not reported.
        const auto output = fetch->output();
        if (output.isReady() && output.value()->isSuccess()) {
            // Applied off the worker pool: its keychain save may wait for another process.
            auto reply = std::make_shared<const VelkoraRemoteConfigurationResponse>(*output.value()->value());
            self->applyQueue()->async([weak, reply, generation] {
                if (auto manager = weak.lock()) manager->handleRemoteConfigurationsResponse(reply, generation);
            });
        }
    });
    queue_->addOperation(operation);
}

void VelkoraManager::handleRemoteConfigurationsResponse(std::shared_ptr<const VelkoraRemoteConfigurationResponse> reply,
                                                        std::uint64_t generation) {
    const auto& remoteConfigurations = *reply;
    std::optional<VelkoraConfigurations> configuration;
    {
        std::lock_guard lock(mutex_);
        if (generation != configureGeneration_) {
            return;  // an earlier call's reply that came late: the latest call's reply decides
        }
        configuration = configuration_;
    }
    if (dependencies_.willStoreRemoteConfigurations) dependencies_.willStoreRemoteConfigurations();
    auto current = [this, generation] {
        std::lock_guard lock(mutex_);
        return generation == configureGeneration_;
    };

    using Keys = VelkoraRemoteConfigurationResponse::KeychainKeys;
    const std::pair<const std::optional<std::string>*, Keys> stored[] = {
        {&remoteConfigurations.baseUrl(), Keys::baseUrl},
        {&remoteConfigurations.baseTrackUrl(), Keys::baseTrackUrl},
        {&remoteConfigurations.basePreprodUrl(), Keys::basePreprodUrl},
        {&remoteConfigurations.basePreprodTrackUrl(), Keys::basePreprodTrackUrl},
    };
    std::vector<std::pair<std::string, std::string>> hosts;
    for (const auto& [host, key] : stored) {
        // A host that is not a bare host is never used, so it is not kept either.
        if (*host && VelkoraUrls::isBareHost(**host)) {
            hosts.emplace_back(VelkoraRemoteConfigurationResponse::rawValue(key), **host);
        }
    }
    // One save for all hosts: one bounded wait for the file lock. Whether the call is still the
    // latest is asked once the lock is held, just before anything changes.
    if (hosts.empty() ? !current()
                      : saveStringsToKeychain(hosts, keychain(), current) == platform::errSecUserCanceled) {
        return;
    }
    // The draw and the publication share one critical section with the last check: a configure
    // call comes either before them (and stops them) or after the reply is applied whole.
    // Published last: whoever sees the new reply also sees the sampling decision it brought.
    std::lock_guard lock(mutex_);
    if (generation != configureGeneration_) {
        return;
    }
    if (configuration) {
        VelkoraConfigurationsAccess::setShouldTrackUser(*configuration, remoteConfigurations.trackSessionPercent(),
                                                        dependencies_.randomInRange);
    }
    remoteConfigurations_ = std::move(reply);
}

}  // namespace velkora
