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
/// the group is made, or when the request is about to be sent for a group made with a shared
/// record), sends it with a VelkoraHTTPDataProcedure gated by the reachability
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
/// The group's error is the error of the child whose finish was reported last with one.
template <class Builder, class OutputType, class Parser>
    requires std::same_as<typename Builder::Target, VelkoraURLTaskInformationData> &&
             std::derived_from<Parser, VelkoraNetworkParserProcedure<platform::Data, OutputType>>
class VelkoraDataNetworkGroupOperation : public platform::GroupOperation, public platform::OutputOperation<OutputType> {
public:
    /// `parseOperation` is made without input (`Parser()`); `builder` is used only here.
    VelkoraDataNetworkGroupOperation(const typename Builder::DependencyType& dependency,
                                     std::shared_ptr<platform::Session> sessionManager, Builder& builder,
                                     std::shared_ptr<Parser> parseOperation) {
        assemble(std::make_shared<VelkoraHTTPDataProcedure>(builder.build(dependency, builder.queue()),
                                                            std::move(sessionManager)),
                 std::move(parseOperation));
    }

    /// The description is built only when the request is about to be sent, with a copy of
    /// `builder` made here (so with its queue as it is now), from `dependency`, which must not
    /// change meanwhile. So a queued exchange holds the record, not its body; a record that
    /// cannot be described still ends the request with the requirement-not-satisfied error.
    VelkoraDataNetworkGroupOperation(std::shared_ptr<const typename Builder::DependencyType> dependency,
                                     std::shared_ptr<platform::Session> sessionManager, const Builder& builder,
                                     std::shared_ptr<Parser> parseOperation)
        requires std::copy_constructible<Builder>
    {
        auto describe = [dependency = std::move(dependency), builder = Builder(builder)]() mutable {
            return dependency ? builder.build(*dependency, builder.queue()) : nullptr;
        };
        assemble(std::make_shared<VelkoraHTTPDataProcedure>(VelkoraHTTPDataProcedure::Describe(std::move(describe)),
                                                            std::move(sessionManager)),
                 std::move(parseOperation));
    }

    platform::PendingResult<OutputType> output() const override { return output_.get(); }
    void setOutput(platform::PendingResult<OutputType> value) override { output_.set(std::move(value)); }

protected:
    /// The error of the last child that finished with one becomes the group's. A child that
    /// finishes without one clears nothing: a parse step failed at once (its hand-over ran out of
    /// memory) can end before its request, and the group must not end with nothing parsed and
    /// no error.
    void child(const std::shared_ptr<platform::Operation>& child,
               const std::optional<platform::Error>& willFinishWithError) override {
        log().verbose([&] { return child->description(); });
        if (willFinishWithError) setError(willFinishWithError);
    }

private:
    void assemble(std::shared_ptr<VelkoraHTTPDataProcedure> requestOperation, std::shared_ptr<Parser> parseOperation) {
        requestOperation->addCondition(std::make_shared<VelkoraReachabilityCondition>());
        parseOperation->addCondition(std::make_shared<platform::NoFailedDependenciesCondition>(false));
        platform::injectResult(requestOperation, *parseOperation);
        addChild(requestOperation);
        addChild(parseOperation);
        platform::bindOutput(parseOperation, *this);
        setName(description_());
    }

    std::string description_() const { return className() + " #" + std::to_string(identifier()); }

    platform::LockedSlot<platform::PendingResult<OutputType>> output_;
};

}  // namespace velkora
