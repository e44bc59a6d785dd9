// The script's `device` values: the module (open, scan, list, exists) and the
// serial ports it opens (read, read_bytes, read_text, write, flush, close).
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "lang/result.h"
#include "vm/vm.h"

namespace qv {

class Registry;

// Registers the module's globals and value kinds.
void register_device(Registry& r);

// The global `device`: the module value, no port open.
CallResult builtin_device(Vm& vm, const Chunk& chunk, std::vector<Value>& args, std::uint64_t pc);

// A method of a Device value, module or port form. Failures are message texts.
Result<Value> device_call(const Value& device, std::string_view name, const std::vector<Value>& args);

// The method family of Device receivers.
CallResult device_module_call(Vm& vm, const Chunk& chunk, const Value& receiver, std::string_view name,
                              std::vector<Value>& args, std::uint64_t pc);

// The methods of an opened port (device_port_methods.cpp).
struct DeviceRecord;
Result<Value> device_port_call(DeviceRecord& device, std::string_view name, const std::vector<Value>& args);

}  // namespace qv
