/*
 * Wraps a VelkoraErrors kind, or any other error taken as unknownError, into the public NSError
 * with its code and message.
 */
#include "model/VelkoraErrorDomain.hpp"

#include "model/VelkoraErrorsAccess.hpp"
#include "model/VelkoraErrorsValue.hpp"

namespace velkora {

NSError convertErrorToNSError(const VelkoraErrors& error) {
    return NSError(VelkoraErrorDomain, VelkoraErrorsAccess::code(error),
                   {{NSLocalizedDescriptionKey, VelkoraErrorsAccess::localizedDescription(error)}});
}

NSError convertErrorToNSError(const std::optional<platform::Error>& error) {
    if (error) {
        // Only a value that asVelkoraErrors recognises keeps its own kind.
        if (auto kind = asVelkoraErrors(*error)) return convertErrorToNSError(*kind);
    }
    return convertErrorToNSError(VelkoraErrors::unknownError());
}

}  // namespace velkora
