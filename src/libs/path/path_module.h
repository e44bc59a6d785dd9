// The `path` built-in and the methods of Path values: text operations on a
// path, without file-system access.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "lang/result.h"
#include "vm/vm.h"

namespace qv {

class Registry;

// Registers the module's globals and value kinds.
void register_path(Registry& r);

// `path(text)`: a Path holding the display text of its argument, unchanged.
CallResult builtin_path(Vm& vm, const Chunk& chunk, std::vector<Value>& args, std::uint64_t pc);

// A method of the Path holding `text`; an unknown name is an error text.
Result<Value> path_module_call(std::string_view text, std::string_view name, const std::vector<Value>& args);
// The same for a Path receiver, its error made a runtime error.
CallResult path_module_call(Vm& vm, const Chunk& chunk, const Value& receiver, std::string_view name,
                            std::vector<Value>& args, std::uint64_t pc);

}  // namespace qv
