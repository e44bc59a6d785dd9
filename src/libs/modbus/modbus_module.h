// The script's `modbus` value: builds request frames and parses frames,
// keeping no state of its own.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "lang/result.h"
#include "vm/vm.h"

namespace qv {

class Registry;

// Registers the module's globals and value kinds.
void register_modbus(Registry& r);

// The global `modbus`: the module value (arguments are ignored).
CallResult builtin_modbus(Vm& vm, const Chunk& chunk, std::vector<Value>& args, std::uint64_t pc);

// Methods of the module value: rtu_request, tcp_request, parse_rtu,
// parse_tcp, crc16. Failures are message texts.
Result<Value> modbus_call(std::string_view name, const std::vector<Value>& args);

// The method family of Modbus receivers.
CallResult modbus_module_call(Vm& vm, const Chunk& chunk, const Value& receiver, std::string_view name,
                              std::vector<Value>& args, std::uint64_t pc);

}  // namespace qv
