// Shared by the files of the Object method family.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "vm/methods.h"

namespace qv {

// The callback methods of objects, by name.
enum class ObjectCallbackMethod : std::uint8_t { Each, Map, Filter, Every, Some, Find, FindKey };

// Calls the first argument for every entry of a copy of the receiver's
// entry list, with the value, the key and the receiver.
CallResult object_callback_method(Vm& vm, const Chunk& calling_chunk, const Value& receiver,
                                  ObjectCallbackMethod method, std::vector<Value>& args, std::uint64_t pc);

}  // namespace qv
