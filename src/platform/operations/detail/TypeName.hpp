#pragma once

#include <string>
#include <typeinfo>

namespace velkora::platform::detail {

/// Readable name of a type ("velkora::Foo<int>").
std::string typeName(const std::type_info& type);
/// The same without namespaces in front ("Foo<int>").
std::string shortTypeName(const std::type_info& type);

}  // namespace velkora::platform::detail
