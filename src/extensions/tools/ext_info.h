// `ext info`: the report on one package.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "extensions/descriptors/bindings.h"

namespace qv {

// "{name}({params}) -> {returns}", a parameter as "name:type" or, with a
// role, "name:type role".
std::string format_binding_signature(std::string_view name, std::span<const BindingParam> params,
                                     std::string_view returns);

}  // namespace qv
