// The methods of the global `QV`: the engine's identity and platform,
// environment variables through the override table, the PATH list and the
// runtime figures.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "vm/vm.h"

namespace qv {

// A method called on QV; "QV has no method `{}`" for a name it lacks.
CallResult qv_module_call(Vm& vm, const Chunk& chunk, const Value& receiver, std::string_view name,
                          std::vector<Value>& args, std::uint64_t pc);

// The names of QV's methods, in the order member lookup lists them.
std::span<const std::string_view> qv_method_names();

}  // namespace qv
