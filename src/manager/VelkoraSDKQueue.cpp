#include "manager/VelkoraSDKQueue.hpp"

#include "platform/dispatch/DispatchQueue.hpp"

namespace velkora {

namespace {
// "com.quendix." + the library's name + "." + the name of the framework's queue type.
constexpr const char* kVelkoraDispatchQueueLabel = "com.quendix.Velkora.OperationQueue";
constexpr int kMaxConcurrentOperations = 20;
}  // namespace

VelkoraSDKQueue::VelkoraSDKQueue()
    : velkoraDispatchQueue_(std::make_shared<platform::DispatchQueue>(kVelkoraDispatchQueueLabel)) {
    setUnderlyingQueue(velkoraDispatchQueue_);
    setMaxConcurrentOperationCount(kMaxConcurrentOperations);
}

const std::shared_ptr<platform::OperationQueue>& VelkoraSDKQueue::sdkQueue() {
    // Created once and never destroyed, so exit never tears down a queue whose thread still runs.
    static const auto* sharedSDKQueue =
        new std::shared_ptr<platform::OperationQueue>(std::make_shared<VelkoraSDKQueue>());
    return *sharedSDKQueue;
}

}  // namespace velkora
