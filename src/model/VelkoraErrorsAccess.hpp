#pragma once

#include <velkora/VelkoraErrors.hpp>

#include <cstdint>
#include <string>

namespace velkora {

/// The library's view of an error kind's code, domain and message, which the app cannot read.
class VelkoraErrorsAccess {
public:
    /// 4900 to 4906, in the kinds' order.
    static std::int64_t code(const VelkoraErrors& error) noexcept { return error.code(); }
    /// Always VelkoraErrorDomain.
    static std::string domain(const VelkoraErrors& error) { return error.domain(); }
    static std::string localizedDescription(const VelkoraErrors& error) { return error.localizedDescription(); }
};

}  // namespace velkora
