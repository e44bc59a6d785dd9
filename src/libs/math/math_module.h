// The `Math` object's functions. Member lookup gives its constants and method
// names (libs/math/math_members.h); every method call lands here.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "lang/result.h"
#include "lang/value.h"
#include "vm/vm.h"

namespace qv {

class Registry;

// The Math object's constants and methods.
void register_math(Registry& r);

// The method `name` on `args`: its value, or the error text.
Result<Value> math_call(std::string_view name, const std::vector<Value>& args);

// `Math.random`'s number for a clock reading in nanoseconds since 1970:
// one SplitMix64 step, its top 53 bits scaled into [0, 1).
double math_random_from_clock(std::uint64_t nanos) noexcept;

// Method dispatch for Math receivers (the value has no payload).
CallResult math_module_call(Vm& vm, const Chunk& chunk, const Value& receiver, std::string_view name,
                            std::vector<Value>& args, std::uint64_t pc);

}  // namespace qv
