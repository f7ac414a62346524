#include "network/VelkoraReachabilityCondition.hpp"

#include "model/VelkoraErrorsValue.hpp"
#include "platform/dispatch/DispatchQueue.hpp"
#include "platform/operations/OperationError.hpp"
#include "platform/reachability/NetworkReachability.hpp"

#include <velkora/VelkoraSettings.hpp>

#include <map>

namespace velkora {

namespace {

// Read and written only on the reachability queue. References are kept for the process's life.
std::map<std::string, std::shared_ptr<platform::NetworkReachability>>& reachabilityRefs() {
    static auto* refs = new std::map<std::string, std::shared_ptr<platform::NetworkReachability>>();
    return *refs;
}

std::optional<platform::URL> probeURL(const std::optional<std::string>& host) {
    return platform::URL::string(host ? *host : VelkoraSettings::current().reachabilityProbeURL);
}

}  // namespace

VelkoraReachabilityCondition::VelkoraReachabilityCondition(std::optional<std::string> host) : host_(probeURL(host)) {}

void VelkoraReachabilityCondition::evaluate(const std::shared_ptr<platform::Operation>& /*procedure*/,
                                            Completion completion) {
    // Made here, where a failure ends the evaluation as one that could not be made: the answer
    // on the reachability queue must need no memory, or the operation would wait for good.
    auto unreachable = platform::ConditionResult::failure(toError(VelkoraErrors::connection()));
    VelkoraReachabilityController::requestReachability(
        host_,
        [completion, unreachable](bool reachable) {
            completion(reachable ? platform::ConditionResult::success(true) : unreachable);
        },
        // Not a connection failure: the check ran out of memory, and says so with an error made
        // beforehand.
        [completion] { completion(platform::ConditionResult::failure(platform::unknownErrorValue())); });
}

void VelkoraReachabilityController::requestReachability(const std::optional<platform::URL>& url,
                                                        std::function<void(bool reachable)> completionHandler,
                                                        std::function<void()> couldNotCheck) {
    if (!completionHandler) return;
    if (!url || url->host().empty()) {
        completionHandler(false);
        return;
    }
    platform::NetworkReachability::queue()->async([hostName = url->host(), completionHandler, couldNotCheck] {
        bool reachable = false;
        try {
            auto& refs = reachabilityRefs();
            std::shared_ptr<platform::NetworkReachability> reference;
            if (auto it = refs.find(hostName); it != refs.end()) {
                reference = it->second;
            } else {
                reference = platform::NetworkReachability::createWithName(hostName);
                if (reference) refs[hostName] = reference;
            }
            platform::ReachabilityFlags flags = platform::ReachabilityFlags::none;
            reachable = reference && reference->getFlags(flags) &&
                        platform::contains(flags, platform::ReachabilityFlags::reachable);
        } catch (...) {
            if (couldNotCheck) {
                couldNotCheck();
                return;
            }
        }
        completionHandler(reachable);
    });
}

}  // namespace velkora
