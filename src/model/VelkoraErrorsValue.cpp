#include "model/VelkoraErrorsValue.hpp"

namespace velkora {

NSError VelkoraErrorsValue::bridged() const {
    // No user info: NSError then gives the generic "couldn't be completed" description.
    return NSError(VelkoraErrorsDomain, static_cast<std::int64_t>(error_.kind()));
}

}  // namespace velkora
