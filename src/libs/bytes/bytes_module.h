// The byte-string kinds reached from scripts: the `bytes` and `base64`
// built-ins and the methods of the values they make.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "vm/vm.h"

namespace qv {

class Registry;

// The `bytes` and `base64` built-ins and the Bytes and Base64 kinds.
void register_bytes(Registry& r);

// Whether a Bytes value has a method of that name.
bool bytes_has_method(std::string_view name) noexcept;

// `bytes(data, mode)`: a Bytes value from a text, hex or Base64 text, an
// array of numbers or an object naming its encoding.
CallResult builtin_bytes(Vm& vm, const Chunk& chunk, std::vector<Value>& args, std::uint64_t pc);
// `base64(subject)`: a Base64 value holding the subject's display text.
CallResult builtin_base64(Vm& vm, const Chunk& chunk, std::vector<Value>& args, std::uint64_t pc);

// Methods of Bytes receivers; a byte string is never changed by them.
CallResult bytes_module_call(Vm& vm, const Chunk& chunk, const Value& receiver, std::string_view name,
                             std::vector<Value>& args, std::uint64_t pc);
// Methods of the value `base64` makes.
CallResult base64_module_call(Vm& vm, const Chunk& chunk, const Value& receiver, std::string_view name,
                              std::vector<Value>& args, std::uint64_t pc);

}  // namespace qv
