#include "platform/operations/detail/TypeName.hpp"

#include <cxxabi.h>

#include <cstdlib>
#include <memory>
#include <mutex>
#include <typeindex>
#include <unordered_map>

namespace velkora::platform::detail {

namespace {

std::string demangle(const std::type_info& type) {
    int status = 0;
    std::unique_ptr<char, void (*)(void*)> demangled(abi::__cxa_demangle(type.name(), nullptr, nullptr, &status),
                                                     std::free);
    return status == 0 && demangled ? std::string(demangled.get()) : std::string(type.name());
}

}  // namespace

std::string typeName(const std::type_info& type) {
    // Every operation made asks (categories, descriptions) and demangling costs thousands of
    // instructions: each type is demangled once. Never destroyed: operations may still ask
    // while the process exits.
    static auto* mutex = new std::mutex();
    static auto* names = new std::unordered_map<std::type_index, std::string>();
    {
        std::lock_guard lock(*mutex);
        if (auto found = names->find(type); found != names->end()) return found->second;
    }
    std::string name = demangle(type);
    std::lock_guard lock(*mutex);
    return names->emplace(type, std::move(name)).first->second;
}

std::string shortTypeName(const std::type_info& type) {
    std::string full = typeName(type);
    // Cut the namespaces of the outer name only; template arguments keep theirs.
    std::size_t end = full.find('<');
    std::size_t cut = full.rfind("::", end == std::string::npos ? std::string::npos : end);
    return cut == std::string::npos ? full : full.substr(cut + 2);
}

}  // namespace velkora::platform::detail
