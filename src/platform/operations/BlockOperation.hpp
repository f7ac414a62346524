#pragma once

#include "platform/operations/Operation.hpp"

#include <functional>
#include <optional>

namespace velkora::platform {

/// Runs a block, then finishes with the error it returns (none for an empty optional).
class BlockOperation : public Operation {
public:
    explicit BlockOperation(std::function<std::optional<Error>()> block);
    /// A block that cannot fail.
    static std::shared_ptr<BlockOperation> make(std::function<void()> block);

protected:
    void execute() override;

private:
    std::function<std::optional<Error>()> block_;
};

/// Starts a block that ends later: the block gets a finisher to call once, from any thread,
/// with the operation's error (or none).
class AsyncBlockOperation : public Operation {
public:
    using Finisher = std::function<void(std::optional<Error> error)>;
    explicit AsyncBlockOperation(std::function<void(Finisher finish)> block);

protected:
    void execute() override;

private:
    std::function<void(Finisher)> block_;
};

}  // namespace velkora::platform
