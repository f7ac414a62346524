#include "model/HTTPStatusError.hpp"

namespace velkora {

NSError HTTPStatusError::bridged() const {
    return NSError(HTTPStatusErrorDomain, statusCode_);
}

}  // namespace velkora
