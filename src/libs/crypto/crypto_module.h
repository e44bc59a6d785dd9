// The `crypto` value: SHA-2 digests and HMACs of the text it holds, and
// random UUIDs.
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
void register_crypto(Registry& r);

// The method `name` on a Crypto `receiver`; only the HMACs read an argument.
Result<Value> crypto_call(const Value& receiver, std::string_view name, const std::vector<Value>& args);

// Method dispatch for Crypto receivers.
CallResult crypto_module_call(Vm& vm, const Chunk& chunk, const Value& receiver, std::string_view name,
                              std::vector<Value>& args, std::uint64_t pc);

// The global `crypto`: a Crypto holding the display text of the first argument.
CallResult builtin_crypto(Vm& vm, const Chunk& chunk, std::vector<Value>& args, std::uint64_t pc);

}  // namespace qv
