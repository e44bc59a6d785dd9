// Member lookup helpers: the fixed member lists of the system objects. The
// lookup itself is `Vm::get_member` (vm.h).
#pragma once

#include <optional>
#include <string_view>

#include "lang/value.h"

namespace qv {

// `QV.VERSION`, `QV.OS`, ...: the constant of that name, none for others.
std::optional<Value> qv_constant(std::string_view name);
bool is_qv_method_name(std::string_view name);

// A member name that reads as an unsigned decimal index ("3", "+3"; no
// sign "-"); too large a number saturates and so lies beyond any end.
std::optional<std::size_t> member_index(std::string_view name);

// Whether reading `name` of an array gives a method (and not an element).
bool array_member_is_method(std::string_view name);

}  // namespace qv
