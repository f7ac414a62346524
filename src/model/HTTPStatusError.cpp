/*
 * Converts an HTTP status error into its platform NSError form.
 */
#include "model/HTTPStatusError.hpp"

namespace velkora {

NSError HTTPStatusError::bridged() const {
    return NSError(VelkoraHTTPStatusErrorDomain, statusCode_);
}

}  // namespace velkora
