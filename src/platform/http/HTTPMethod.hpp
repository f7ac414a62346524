/*
 * Names the HTTP request methods and maps each one to the uppercase token written on the request
 * line.
 */
#pragma once

#include <string_view>

namespace velkora::platform {

enum class HTTPMethod { options, get, head, post, put, patch, delete_, trace };

/// The method's name on the wire ("POST").
constexpr std::string_view rawValue(HTTPMethod method) noexcept {
    switch (method) {
        case HTTPMethod::options:
            return "OPTIONS";
        case HTTPMethod::get:
            return "GET";
        case HTTPMethod::head:
            return "HEAD";
        case HTTPMethod::post:
            return "POST";
        case HTTPMethod::put:
            return "PUT";
        case HTTPMethod::patch:
            return "PATCH";
        case HTTPMethod::delete_:
            return "DELETE";
        case HTTPMethod::trace:
            return "TRACE";
    }
    // Reached only by a value outside the enumerators, for example one made with static_cast; such
    // a value maps to GET.
    return "GET";
}

}  // namespace velkora::platform
