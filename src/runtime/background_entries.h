// The task and timer built-ins and the methods of Task and Timer values,
// which the registry routes here (task_register.cpp).
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "vm/vm.h"

namespace qv {

class Registry;
void register_tasks(Registry& r);

CallResult builtin_task(Vm& vm, const Chunk& chunk, std::vector<Value>& args, std::uint64_t pc);
CallResult builtin_task_all(Vm& vm, const Chunk& chunk, std::vector<Value>& args, std::uint64_t pc);
CallResult builtin_task_race(Vm& vm, const Chunk& chunk, std::vector<Value>& args, std::uint64_t pc);
CallResult builtin_set_timeout(Vm& vm, const Chunk& chunk, std::vector<Value>& args, std::uint64_t pc);
CallResult builtin_set_interval(Vm& vm, const Chunk& chunk, std::vector<Value>& args, std::uint64_t pc);

// "await", "done", "result", "on_done"; any other name Empty.
CallResult task_method_call(Vm& vm, const Chunk& chunk, const Value& receiver, std::string_view name,
                            std::vector<Value>& args, std::uint64_t pc);
// "cancel"; any other name Empty.
CallResult timer_method_call(Vm& vm, const Chunk& chunk, const Value& receiver, std::string_view name,
                             std::vector<Value>& args, std::uint64_t pc);

}  // namespace qv
