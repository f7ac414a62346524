/*
 * Renders a failure to build a request as an NSError whose code is the public kind number and
 * whose message joins the kind's sentence and the reason.
 */
#include "platform/http/HTTPClientError.hpp"

namespace velkora::platform {

NSError HTTPClientError::bridged() const {
    const std::string what = kind_ == parameterEncodingFailed ? "The request parameters could not be encoded"
                                                              : "A request header field is not valid";
    return NSError(domain, kind_, {{NSLocalizedDescriptionKey, what + ": " + reason_ + "."}});
}

}  // namespace velkora::platform
