// The `md5` value: an incremental MD5 digest. Every write gives a new value,
// so a value's state never changes once a script holds it.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "lang/result.h"
#include "lang/value.h"
#include "vm/vm.h"

namespace qv {

class Registry;

// Registers the module's globals and value kinds.
void register_md5(Registry& r);

// A state with nothing written. Throws std::bad_alloc when the digest
// library cannot make one.
Ref<Md5Object> md5_initial_state();
// A copy of `state` with `data` written to it; `state` is left as it was.
Ref<Md5Object> md5_written(const Md5Object& state, std::string_view data);

// The method `name` on an Md5 `receiver`.
Result<Value> md5_call(const Value& receiver, std::string_view name, const std::vector<Value>& args);

// Method dispatch for Md5 receivers.
CallResult md5_method(Vm& vm, const Chunk& chunk, const Value& receiver, std::string_view name,
                      std::vector<Value>& args, std::uint64_t pc);

// The global `md5`: a fresh state, with the display text of the first
// argument written to it when there is one.
CallResult builtin_md5(Vm& vm, const Chunk& chunk, std::vector<Value>& args, std::uint64_t pc);

}  // namespace qv
