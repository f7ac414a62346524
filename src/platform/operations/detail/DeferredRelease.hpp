#pragma once

#include <memory>
#include <vector>

namespace velkora::platform {
class Operation;
}

namespace velkora::platform::detail {

/// Lets go of `operations`. Releasing an operation can release what it held (dependencies,
/// children), and those theirs: on one thread these releases run one after another instead of
/// nested, so a long chain cannot exhaust the stack.
/// Allocates nothing: the pending releases are linked through the operations themselves.
void releaseLater(std::shared_ptr<Operation> operation) noexcept;
void releaseLater(std::vector<std::shared_ptr<Operation>> operations);

}  // namespace velkora::platform::detail
