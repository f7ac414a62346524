/*
 * Wraps callables as operations: BlockOperation calls its block in execute and finishes at once
 * with the returned error; AsyncBlockOperation hands its block a finisher and finishes whenever
 * that is called.
 */
#include "platform/operations/BlockOperation.hpp"

#include <memory>

namespace velkora::platform {

BlockOperation::BlockOperation(std::function<std::optional<Error>()> block) : block_(std::move(block)) {}

std::shared_ptr<BlockOperation> BlockOperation::make(std::function<void()> block) {
    return std::make_shared<BlockOperation>([block = std::move(block)]() -> std::optional<Error> {
        if (block) block();
        return std::nullopt;
    });
}

void BlockOperation::execute() {
    std::optional<Error> error;
    if (block_) error = block_();
    block_ = nullptr;  // what the block holds goes with it
    finish(std::move(error));
}

AsyncBlockOperation::AsyncBlockOperation(std::function<void(Finisher)> block) : block_(std::move(block)) {}

void AsyncBlockOperation::execute() {
    auto block = std::move(block_);
    block_ = nullptr;
    // The finisher holds a shared_ptr to the operation, keeping it alive until the block lets the
    // finisher go; shared_from_this needs the operation to be owned by a shared_ptr here.
    auto self = std::static_pointer_cast<AsyncBlockOperation>(shared_from_this());
    Finisher finisher = [self](std::optional<Error> error) { self->finish(std::move(error)); };
    if (block) {
        block(std::move(finisher));
    } else {
        finisher(std::nullopt);
    }
}

}  // namespace velkora::platform
