// The native-call module: the global object `ffi` loads libraries and
// allocates buffers; methods on a library call its exports.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "vm/vm.h"

namespace qv {

class Registry;

// Every method call on an Ffi value, dispatched by its sub-kind.
CallResult ffi_module_call(Vm& vm, const Chunk& chunk, const Value& receiver, std::string_view name,
                           std::vector<Value>& args, std::uint64_t pc);

void register_ffi(Registry& r);

}  // namespace qv
