// The Date module as the virtual machine reaches it: the global `date` and
// the methods of Date values.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "vm/vm.h"

namespace qv {

class Registry;

// Registers the module's globals and value kinds.
void register_date(Registry& r);

// date(): now; date(seconds); date(text).
CallResult builtin_date(Vm& vm, const Chunk& chunk, std::vector<Value>& args, std::uint64_t pc);

// A method called on a Date value.
CallResult date_method(Vm& vm, const Chunk& chunk, const Value& receiver, std::string_view name,
                       std::vector<Value>& args, std::uint64_t pc);

}  // namespace qv
