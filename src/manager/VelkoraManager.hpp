#pragma once

#include "manager/VelkoraManagerProtocol.hpp"

#include "model/VelkoraEventType.hpp"
#include "network/VelkoraHostEnvironment.hpp"
#include "platform/Random.hpp"
#include "platform/dispatch/ForkSafety.hpp"
#include "platform/dispatch/WorkItem.hpp"
#include "platform/operations/Pending.hpp"
#include "platform/operations/Result.hpp"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace velkora {

namespace platform {
class DispatchQueue;
class Keychain;
class Operation;
class OperationQueue;
class Session;
}  // namespace platform

class VelkoraRemoteConfigurationResponse;
class VelkoraIncentiveParams;
class VelkoraHandleIncentiveEventOperation;
class VelkoraTrackParams;
struct VelkoraCartSums;
class VelkoraConnectParams;
class VelkoraConnectTaskBuilder;
class VelkoraTrackTaskBuilder;
class VelkoraIncentiveResponse;
class VelkoraTrackResponse;

/// The parts a manager works with. The shared manager uses the process-wide ones; tests
/// build managers of their own with fresh parts.
struct VelkoraManagerDependencies {
    /// Draws an integer uniformly from [low, high].
    platform::RandomIntegerSource randomInRange;
    /// Makes the text of a new random UUID.
    std::function<std::string()> makeUUID;
    /// Value of VELKORA_SHOULD_ALLOW_OPERATION_LOGS, absent when unset.
    std::optional<std::string> loggingVariable;
    /// The HTTP session of every exchange; null: the shared session.
    std::shared_ptr<platform::Session> session;
    /// Where the manager adds its operations; its underlying dispatch queue is the reply queue
    /// of the exchanges. Null: VelkoraSDKQueue::sdkQueue().
    std::shared_ptr<platform::OperationQueue> queue;
    /// Keeps the remote configuration's hosts between runs; null: platform::Keychain::standard(),
    /// opened when first used. Must outlive the manager and its operations.
    platform::Keychain* keychain = nullptr;
    /// Where remote-configuration replies are applied, one at a time. Their keychain save may
    /// wait for another process's file lock, so this is never the operation queue's own queue
    /// nor the worker pool. Null: a queue the library shares between its managers.
    std::shared_ptr<platform::DispatchQueue> applyQueue;
    /// Tests only: called while a reply is applied, once the apply step has taken the
    /// configuration it answers and before it stores or draws anything.
    std::function<void()> willStoreRemoteConfigurations;
    /// Tests only: called as a finished incentive call is applied, before its reply is kept.
    std::function<void()> willStoreIncentiveReply;

    static VelkoraManagerDependencies standard();
};

/// True when the logging variable switches the operations' diagnostic logs on.
bool operationLogsAllowed(const std::optional<std::string>& variable);

/// Owns the library's state and runs every flow behind the facade.
class VelkoraManager final : public VelkoraManagerProtocol, public std::enable_shared_from_this<VelkoraManager> {
public:
    /// The shared manager: created on first use, never destroyed.
    static VelkoraManager& manager();

    /// Managers are shared objects: operation observers hold them weakly.
    static std::shared_ptr<VelkoraManager> make(VelkoraManagerDependencies dependencies);

    void setDelegate(std::shared_ptr<VelkoraDelegate> with) override;
    void setClientId(std::string clientId, bool isTempClientId) override;
    void setAttributes(std::map<std::string, std::string> attributesDictionary) override;
    void setTrafficSources(std::vector<std::string> trafficSources) override;
    void configure(VelkoraConfigurations with, std::shared_ptr<VelkoraDelegate> and_) override;
    void trackPageView(VelkoraPageType pageView, VelkoraCart cart, std::optional<std::string> referrer,
                       std::optional<std::string> pageReferrer, std::optional<std::string> couponCode,
                       bool hasDisplayedVelkoraIncentive, const std::string& function) override;
    void trackMinimizeView(VelkoraPageType pageView, VelkoraCart cart, std::optional<std::string> couponCode,
                           const std::string& function) override;
    void trackMaximizeView(VelkoraPageType pageView, VelkoraCart cart, std::optional<std::string> couponCode,
                           const std::string& function) override;
    void trackCopyCoupon(VelkoraPageType pageView, VelkoraCart cart, std::optional<std::string> couponCode,
                         const std::string& function) override;
    void trackInsertCouponToCart(VelkoraPageType pageView, VelkoraCart cart, std::optional<std::string> couponCode,
                                 const std::string& function) override;
    void trackItemAddedToCart(VelkoraPageType pageView, VelkoraCart cart, VelkoraProduct product,
                              const std::string& function) override;
    void trackItemRemovedFromCart(VelkoraPageType pageView, VelkoraCart cart, VelkoraProduct product,
                                  const std::string& function) override;
    void trackCompletedPurchase(VelkoraPageType pageView, VelkoraCart cart, std::optional<std::string> trackingId,
                                std::optional<std::string> couponCode,
                                std::optional<std::vector<std::string>> appliedCoupons,
                                double cartDiscountValueOfVelkora, bool hasAddedOtherIncentiveTypes,
                                const std::string& function) override;
    void trackClearCart(VelkoraPageType pageView, VelkoraCart cart, std::optional<std::string> couponCode,
                        const std::string& function) override;
    void getIncentive(VelkoraCart with, VelkoraPageType pageType, const std::string& function) override;

    const std::string& sessionId() const noexcept { return sessionId_; }
    const std::shared_ptr<platform::Session>& sessionManager() const noexcept { return sessionManager_; }
    const std::shared_ptr<platform::OperationQueue>& queue() const noexcept { return queue_; }
    /// The remote configuration last applied, if any.
    std::shared_ptr<const VelkoraRemoteConfigurationResponse> remoteConfigurations() const;
    /// What the endpoints' host lookup reads: this manager's preproduction flag and remote
    /// configuration, and its keychain. Made once; holds the manager weakly.
    std::shared_ptr<const VelkoraHostEnvironment> hostEnvironment() const;
    /// The configuration in force, if any (a handle: setters change it in place).
    std::optional<VelkoraConfigurations> configuration() const;
    bool isConfigured() const;
    /// The last successful incentive reply of the process, if any.
    std::shared_ptr<const VelkoraIncentiveResponse> lastReceivedIncentiveResposne() const;

    explicit VelkoraManager(VelkoraManagerDependencies dependencies);

    enum class Channel { track, incentive };
    /// Tells the delegate, on this thread, that a call of `channel` failed before its work was
    /// queued without saying why (no memory, no thread): the call was dropped.
    void reportCallFailure(Channel channel) const;

private:
    /// One report per call: the did-cancel and did-finish observers of one operation share it,
    /// so a cancellation that is followed by a failed finish is still reported once. Made when
    /// the call is queued, with the report that stands in for the call's own when that cannot be
    /// made (no memory on a library thread): handing that one on needs no memory.
    class CallReport final : public platform::WorkItem {
    public:
        /// Makes the stand-in's error; throws std::bad_alloc on the caller's thread.
        explicit CallReport(Channel channel);
        /// True for the first caller only.
        bool take() noexcept { return !taken_.exchange(true); }
        /// For the caller that took the report and could not make its own: the delegate set now
        /// hears of the framework's unknown error, through the report executor.
        static void postStandIn(const VelkoraManager& manager, const std::shared_ptr<CallReport>& report) noexcept;

    private:
        void perform() noexcept override;
        void discard() noexcept override;

        const Channel channel_;
        std::atomic<bool> taken_{false};
        std::optional<NSError> error_;           // handed on once
        std::weak_ptr<VelkoraDelegate> delegate_;  // set when posted
        std::shared_ptr<CallReport> self_;        // while posted
    };
    /// Runs `handle` for the call whose report `report` is, once: a report it cannot make is
    /// replaced by the stand-in.
    template <class Handle>
    void reportOnce(const std::shared_ptr<CallReport>& report, Handle&& handle) const noexcept {
        if (!report->take()) return;
        try {
            std::forward<Handle>(handle)();
        } catch (...) {
            CallReport::postStandIn(*this, report);
        }
    }

    /// Everything one public call reads of the manager, taken in one critical section and
    /// handed by value to its flow, so a configure call on another thread never mixes two
    /// configurations in one call.
    struct RecordSources {
        /// A frozen copy of the configuration in force: setter calls made later do not reach it.
        std::optional<VelkoraConfigurations> configuration;
        bool configured = false;
        std::shared_ptr<const VelkoraIncentiveResponse> lastIncentive;
        bool sampled = false;
        /// Page views only: this call sends the session's "AppStarted".
        bool appStarted = false;
    };
    /// The capture of one call; `pageView` also takes the first-page-view decision.
    RecordSources recordSources(bool pageView = false);
    /// A new record of `eventType` from `sources`; null for a page kind without a case. `sums`,
    /// when given, are the cart's, worked out once for all records of one call.
    static std::shared_ptr<VelkoraTrackParams> newRecord(VelkoraEventType eventType, VelkoraPageType pageView,
                                                         const VelkoraCart& cart, const RecordSources& sources,
                                                         const VelkoraCartSums* sums = nullptr);

    // Tracking flows.
    void trackEventsWithCoupon(VelkoraEventType eventType, VelkoraPageType pageView, const VelkoraCart& cart,
                               std::optional<std::string> couponCode, const std::string& function,
                               RecordSources sources);
    void trackItemAddedOrRemoved(VelkoraEventType eventType, VelkoraPageType pageView, const VelkoraCart& cart,
                                 const VelkoraProduct& product, const std::string& function, RecordSources sources);
    /// Queues the tier-reached record of an incentive reply; returns its refusal, which the
    /// caller (a library thread) reports together with the incentive.
    std::optional<NSError> trackTierReach(VelkoraPageType pageView, const VelkoraCart& cart);
    std::shared_ptr<VelkoraTrackParams> trackOrderLinePixel(VelkoraPageType pageView, const VelkoraCart& cart,
                                                            const VelkoraProduct& currentProduct,
                                                            const std::optional<std::string>& couponCode,
                                                            const std::optional<std::string>& trackingId,
                                                            const std::optional<std::vector<std::string>>& appliedCoupons,
                                                            double cartDiscountValueOfVelkora, bool isOrganicDiscount,
                                                            const RecordSources& sources,
                                                            const VelkoraCartSums& sums) const;
    std::shared_ptr<VelkoraTrackParams> trackOrderPixel(VelkoraPageType pageView, const VelkoraCart& cart,
                                                        const std::optional<std::string>& trackingId,
                                                        const std::optional<std::string>& couponCode,
                                                        const std::optional<std::vector<std::string>>& appliedCoupons,
                                                        bool organicDiscount, bool hasAddedOtherIncentiveTypes,
                                                        const RecordSources& sources,
                                                        const VelkoraCartSums& sums) const;
    void track(std::shared_ptr<VelkoraTrackParams> with, const VelkoraCart& cart, const std::string& function,
               const RecordSources& sources);
    /// As track, but returns the refusal instead of reporting it.
    std::optional<NSError> queueTrack(std::shared_ptr<VelkoraTrackParams> with, const VelkoraCart& cart,
                                      const std::string& function, const RecordSources& sources);
    void trackOrder(std::vector<std::shared_ptr<VelkoraTrackParams>> with, const VelkoraCart& cart,
                    const std::string& function, const RecordSources& sources);
    void trackAppStarted(VelkoraPageType pageView, const RecordSources& sources);
    void trackPageChange(VelkoraPageType pageView, const RecordSources& sources);
    void queueDeviceStatistics(VelkoraEventType eventType, VelkoraPageType pageView, const RecordSources& sources);
    using MakeTrackOperation = std::function<std::shared_ptr<platform::Operation>(
        const VelkoraConnectParams&, std::shared_ptr<VelkoraConnectTaskBuilder>, std::shared_ptr<VelkoraTrackTaskBuilder>)>;
    /// Builds the audience, connect record and builders of one track exchange, has `make` wrap
    /// them in its operation, and queues that. Returns the refusal when there is no audience.
    std::optional<NSError> queueTrackExchange(VelkoraPageType pageType, const VelkoraCart& cart, VelkoraEventType forEvent,
                            const MakeTrackOperation& make, const RecordSources& sources);
    /// Adds the observers that report `operation` (a track-event or track-order one) and queues it.
    void queueTrackOperation(const std::shared_ptr<platform::Operation>& operation, VelkoraEventType forEvent);
    void handleTrackResponse(const platform::PendingResult<VelkoraTrackResponse>& output,
                             const std::optional<platform::Error>& error, VelkoraEventType forEvent) const;

    struct TrackReport {
        std::shared_ptr<const VelkoraTrackResponse> with;
        std::optional<NSError> and_;
    };
    struct IncentiveReport {
        std::shared_ptr<const VelkoraIncentiveResponse> with;
        std::optional<NSError> and_;
    };

    // Incentive flow.
    /// What one finished incentive call reports: the tier-reached refusal, if any, then the
    /// incentive.
    struct IncentiveReports {
        std::optional<TrackReport> tierReached;
        IncentiveReport incentive;
    };
    /// Applies a finished incentive call (keeps a successful reply, queues its tier-reached
    /// record) and gives what the call reports; nothing when the operation gave no outcome.
    std::optional<IncentiveReports> applyGetIncentiveResponse(const VelkoraHandleIncentiveEventOperation& operation,
                                                              const std::optional<platform::Error>& error,
                                                              const VelkoraIncentiveParams& incentiveParams);
    void postIncentiveReports(std::optional<IncentiveReports> reports) const;
    /// Hands the reports of one finish to the delegate set now, in one task of the report
    /// executor: the track report first. The delegate is held weakly until that task runs; one
    /// the app let go of by then gets nothing.
    void postReports(std::optional<TrackReport> track, std::optional<IncentiveReport> incentive) const;
    void reportTrack(std::shared_ptr<const VelkoraTrackResponse> with, std::optional<NSError> and_) const;
    void reportIncentive(std::shared_ptr<const VelkoraIncentiveResponse> with, std::optional<NSError> and_) const;

    /// The app's delegate, if it is still alive.
    std::shared_ptr<VelkoraDelegate> loadDelegate() const;
    /// Calls the delegate's callback of `channel` with `error` on the calling thread, before the
    /// call returns: the refusals of a public call. Never under the lock.
    void report(Channel channel, const NSError& error) const;
    /// In a process forked from the one where this manager runs: reports the forked-child
    /// error on `channel` at once, on the calling thread, and returns true (the call ends).
    bool refusedInForkedChild(Channel channel) const;
    /// Refuses a page kind without a case; true when the call may go on.
    bool acceptPageKind(VelkoraPageType pageType, Channel channel) const;
    /// Reports the not-configured error when the call's capture is unconfigured; true when the
    /// call may go on.
    bool acceptConfigured(const RecordSources& sources, Channel channel, const std::string& function) const;
    /// The not-configured error when the capture is unconfigured.
    static std::optional<NSError> refusalIfUnconfigured(const RecordSources& sources, const std::string& function);

    VelkoraHostEnvironment::Snapshot hostSnapshot() const;
    platform::Keychain& keychain() const;
    /// Where replies are applied, one at a time; the shared one is made when first needed.
    const std::shared_ptr<platform::DispatchQueue>& applyQueue() const;
    /// Queues the remote-configuration fetch of the configure call numbered `generation`.
    void queueRemoteConfigurationsFetch(const std::string& accountId, std::uint64_t generation);
    /// On the apply queue: stores the reply's main-service and reporting hosts, draws the
    /// sampling flag and keeps the reply, all for the configure call numbered `generation`: a
    /// later configure call stops it before it stores or draws anything.
    void handleRemoteConfigurationsResponse(std::shared_ptr<const VelkoraRemoteConfigurationResponse> reply,
                                            std::uint64_t generation);

    static bool registerForkLocks();
    static const bool forkLocksRegistered_;

    VelkoraManagerDependencies dependencies_;
    const std::shared_ptr<platform::Session> sessionManager_;
    const std::shared_ptr<platform::OperationQueue> queue_;
    const std::string sessionId_;

    mutable std::once_flag hostEnvironmentOnce_;
    mutable std::shared_ptr<const VelkoraHostEnvironment> hostEnvironment_;

    // Guards everything below; the shared manager's is held across fork().
    mutable platform::ForkLockedMutex mutex_{platform::ForkLockRank::manager, "the manager's state"};
    std::weak_ptr<VelkoraDelegate> delegate_;
    std::optional<VelkoraConfigurations> configuration_;
    std::shared_ptr<const VelkoraRemoteConfigurationResponse> remoteConfigurations_;
    std::uint64_t configureGeneration_ = 0;  // counts configure calls
    bool isFirstTimeTrackingPageView_ = true;
    std::shared_ptr<const VelkoraIncentiveResponse> lastReceivedIncentiveResposne_;
};

}  // namespace velkora
