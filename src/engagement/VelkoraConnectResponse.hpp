#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace velkora {

class VelkoraConnectResponseDecoder;

// The connect reply: which engagement, variant and operation apply to the shopper. Internal
// value records, made only by VelkoraConnectResponseDecoder and never changed afterwards. The
// library reads only the engagement id, the variant's name and control flag and the operation;
// the rest is kept because it counts in decoding (a malformed trigger fails the reply).

/// A flag and a threshold, inside a trigger or an engagement capping.
class VelkoraCapping {
public:
    bool enabled() const noexcept { return enabled_; }
    std::int64_t threshold() const noexcept { return threshold_; }

private:
    VelkoraCapping(bool enabled, std::int64_t threshold) noexcept : enabled_(enabled), threshold_(threshold) {}
    friend class VelkoraConnectResponseDecoder;

    bool enabled_;
    std::int64_t threshold_;
};

/// One entry of an engagement's trigger list.
class VelkoraTrigger {
public:
    /// The trigger kinds; any other number fails the reply.
    enum class TriggerType : std::int64_t {
        autoTrigger = 0,
        exitTrigger = 1,
        scroll = 2,
        buttonPlay = 3,
    };

    bool enabled() const noexcept { return enabled_; }
    std::int64_t value() const noexcept { return value_; }
    TriggerType triggerType() const noexcept { return triggerType_; }
    const std::optional<VelkoraCapping>& capping() const noexcept { return capping_; }

private:
    VelkoraTrigger(bool enabled, std::int64_t value, TriggerType triggerType, std::optional<VelkoraCapping> capping)
        : enabled_(enabled), value_(value), triggerType_(triggerType), capping_(std::move(capping)) {}
    friend class VelkoraConnectResponseDecoder;

    bool enabled_;
    std::int64_t value_;
    TriggerType triggerType_;
    std::optional<VelkoraCapping> capping_;
};

/// One entry of an engagement's capping list.
class VelkoraEngagementCapping {
public:
    /// Names of the two known capping kinds. `cappingType()` keeps the number as received, so
    /// a kind added by the service later still decodes.
    enum class CappingType : std::int64_t {
        show = 0,
        close = 1,
    };

    std::int64_t cappingType() const noexcept { return cappingType_; }
    const VelkoraCapping& capping() const noexcept { return capping_; }

private:
    VelkoraEngagementCapping(std::int64_t cappingType, VelkoraCapping capping) noexcept
        : cappingType_(cappingType), capping_(capping) {}
    friend class VelkoraConnectResponseDecoder;

    std::int64_t cappingType_;
    VelkoraCapping capping_;
};

/// The engagement that applies to the shopper.
class VelkoraEngagement {
public:
    const std::string& id() const noexcept { return id_; }
    const std::string& operationId() const noexcept { return operationId_; }
    const std::optional<std::vector<VelkoraTrigger>>& triggers() const noexcept { return triggers_; }
    const std::optional<std::vector<VelkoraEngagementCapping>>& engagementCappings() const noexcept {
        return engagementCappings_;
    }

private:
    VelkoraEngagement(std::string id, std::string operationId, std::optional<std::vector<VelkoraTrigger>> triggers,
                      std::optional<std::vector<VelkoraEngagementCapping>> engagementCappings)
        : id_(std::move(id)),
          operationId_(std::move(operationId)),
          triggers_(std::move(triggers)),
          engagementCappings_(std::move(engagementCappings)) {}
    friend class VelkoraConnectResponseDecoder;

    std::string id_;
    std::string operationId_;
    std::optional<std::vector<VelkoraTrigger>> triggers_;
    std::optional<std::vector<VelkoraEngagementCapping>> engagementCappings_;
};

/// The shopper's test variant; `isControl` marks the control group.
class VelkoraVariant {
public:
    const std::string& name() const noexcept { return name_; }
    bool isControl() const noexcept { return isControl_; }
    bool isEngagementVisible() const noexcept { return isEngagementVisible_; }

private:
    VelkoraVariant(std::string name, bool isControl, bool isEngagementVisible)
        : name_(std::move(name)), isControl_(isControl), isEngagementVisible_(isEngagementVisible) {}
    friend class VelkoraConnectResponseDecoder;

    std::string name_;
    bool isControl_;
    bool isEngagementVisible_;
};

/// The retailer's operation (campaign) named in the reply: a data record, not background work.
class VelkoraOperation {
public:
    const std::string& id() const noexcept { return id_; }
    const std::string& name() const noexcept { return name_; }

private:
    VelkoraOperation(std::string id, std::string name) : id_(std::move(id)), name_(std::move(name)) {}
    friend class VelkoraConnectResponseDecoder;

    std::string id_;
    std::string name_;
};

/// One element of the connect reply; every part may be missing.
class VelkoraConnectResponse {
public:
    const std::optional<VelkoraEngagement>& engagement() const noexcept { return engagement_; }
    const std::optional<VelkoraVariant>& variant() const noexcept { return variant_; }
    const std::optional<VelkoraOperation>& operation() const noexcept { return operation_; }

private:
    VelkoraConnectResponse(std::optional<VelkoraEngagement> engagement, std::optional<VelkoraVariant> variant,
                           std::optional<VelkoraOperation> operation)
        : engagement_(std::move(engagement)), variant_(std::move(variant)), operation_(std::move(operation)) {}
    friend class VelkoraConnectResponseDecoder;

    std::optional<VelkoraEngagement> engagement_;
    std::optional<VelkoraVariant> variant_;
    std::optional<VelkoraOperation> operation_;
};

}  // namespace velkora
