// The script's `process` values: an immutable builder of a command, its
// runs to completion, and the background child with its captured output
// and its process tree.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "vm/vm.h"

namespace qv {

class Registry;

// Registers the `process` constructor and the Process kind.
void register_process(Registry& r);

// The global `process(program)`.
CallResult builtin_process(Vm& vm, const Chunk& chunk, std::vector<Value>& args, std::uint64_t pc);

// Every method call on a Process value.
CallResult process_method(Vm& vm, const Chunk& chunk, const Value& receiver, std::string_view name,
                          std::vector<Value>& args, std::uint64_t pc);

}  // namespace qv
