#pragma once

#include "platform/operations/Operation.hpp"
#include "platform/operations/OperationSlots.hpp"

#include <mutex>
#include <optional>

namespace velkora {

/// An operation that turns its input into its output with one parse step. The input is
/// usually filled by result injection from the request operation; each single read and write
/// of the two slots is atomic, as injection and output binding touch them from other threads.
///
/// Execute runs the step once, unless the operation was cancelled, and finishes with its
/// result: the output becomes ready with it, and a failure's error becomes the operation's.
template <class InputType, class OutputType>
class VelkoraParserDataOperation : public platform::Operation,
                                   public platform::InputOperation<InputType>,
                                   public platform::OutputOperation<OutputType> {
public:
    /// Input and output pending.
    VelkoraParserDataOperation() = default;
    /// With a ready input when `data` is given.
    explicit VelkoraParserDataOperation(std::optional<InputType> data) {
        if (data) setInput(platform::Pending<InputType>::ready(std::move(*data)));
    }

    platform::Pending<InputType> input() const override {
        std::lock_guard guard(lock_);
        return input_;
    }
    void setInput(platform::Pending<InputType> value) override {
        std::lock_guard guard(lock_);
        input_ = std::move(value);
    }
    platform::PendingResult<OutputType> output() const override {
        std::lock_guard guard(lock_);
        return output_;
    }
    void setOutput(platform::PendingResult<OutputType> value) override {
        std::lock_guard guard(lock_);
        output_ = std::move(value);
    }

protected:
    /// The parse step; returns a result, never finishes the operation itself.
    virtual platform::Result<OutputType> performParseActionForResult() = 0;

    void execute() override {
        if (this->isCancelled()) {
            this->finish();
            return;
        }
        this->finishWithResult(performParseActionForResult());
    }

private:
    mutable std::mutex lock_;
    platform::Pending<InputType> input_;
    platform::PendingResult<OutputType> output_;
};

}  // namespace velkora
