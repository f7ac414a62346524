#include "platform/operations/detail/TypeName.hpp"

#include <cxxabi.h>

#include <cstdlib>
#include <memory>

namespace velkora::platform::detail {

std::string typeName(const std::type_info& type) {
    int status = 0;
    std::unique_ptr<char, void (*)(void*)> demangled(abi::__cxa_demangle(type.name(), nullptr, nullptr, &status),
                                                     std::free);
    return status == 0 && demangled ? std::string(demangled.get()) : std::string(type.name());
}

std::string shortTypeName(const std::type_info& type) {
    std::string full = typeName(type);
    // Cut the namespaces of the outer name only; template arguments keep theirs.
    std::size_t end = full.find('<');
    std::size_t cut = full.rfind("::", end == std::string::npos ? std::string::npos : end);
    return cut == std::string::npos ? full : full.substr(cut + 2);
}

}  // namespace velkora::platform::detail
