#pragma once

#include "network/VelkoraHTTPDataProcedure.hpp"
#include "network/VelkoraNetworkParserProcedure.hpp"
#include "network/VelkoraNetworkingTaskBuilder.hpp"
#include "network/VelkoraReachabilityCondition.hpp"
#include "network/VelkoraURLTaskInformationData.hpp"
#include "platform/operations/GroupOperation.hpp"
#include "platform/operations/NoFailedDependenciesCondition.hpp"
#include "platform/operations/OperationSlots.hpp"
#include "platform/operations/ResultInjection.hpp"

#include <concepts>
#include <memory>
#include <type_traits>

namespace velkora {

namespace platform {
class Session;
}

/// One exchange with a service: builds the request description from the record (once, when
/// the group is made), sends it with a VelkoraHTTPDataProcedure gated by the reachability
/// condition, hands a received answer to `Parser`, and offers the parse result as its output.
///
/// How it ends:
/// - answer received and parsed: output ready with the parser's result (success, or the
///   parser's failure, which is also the group's error);
/// - request failed (transport, client error, no description) or the probe host unreachable:
///   nothing parsed, output pending, the group's error present;
/// - group cancelled: output pending (unless the parser had finished), the cancellation's
///   error, else the error set before it.
///
/// The group's error is the error of the child whose finish was reported last.
template <class Builder, class OutputType, class Parser>
    requires std::same_as<typename Builder::Target, VelkoraURLTaskInformationData> &&
             std::derived_from<Parser, VelkoraNetworkParserProcedure<platform::Data, OutputType>>
class VelkoraDataNetworkGroupOperation : public platform::GroupOperation, public platform::OutputOperation<OutputType> {
public:
    /// `parseOperation` is made without input (`Parser()`); `builder` is used only here.
    VelkoraDataNetworkGroupOperation(const typename Builder::DependencyType& dependency,
                                     std::shared_ptr<platform::Session> sessionManager, Builder& builder,
                                     std::shared_ptr<Parser> parseOperation) {
        auto description = builder.build(dependency, builder.queue());
        auto requestOperation =
            std::make_shared<VelkoraHTTPDataProcedure>(std::move(description), std::move(sessionManager));
        requestOperation->addCondition(std::make_shared<VelkoraReachabilityCondition>());
        parseOperation->addCondition(std::make_shared<platform::NoFailedDependenciesCondition>(false));
        platform::injectResult(requestOperation, *parseOperation);
        addChild(requestOperation);
        addChild(parseOperation);
        platform::bindOutput(parseOperation, *this);
        setName(description_());
    }

    platform::PendingResult<OutputType> output() const override { return output_.get(); }
    void setOutput(platform::PendingResult<OutputType> value) override { output_.set(std::move(value)); }

protected:
    /// The last finishing child's error becomes the group's, none included.
    void child(const std::shared_ptr<platform::Operation>& child,
               const std::optional<platform::Error>& willFinishWithError) override {
        log().verbose(child->description());
        setError(willFinishWithError);
    }

private:
    std::string description_() const { return className() + " #" + std::to_string(identifier()); }

    platform::LockedSlot<platform::PendingResult<OutputType>> output_;
};

}  // namespace velkora
