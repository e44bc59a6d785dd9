// Calls of script functions, native built-ins, bound methods and extension
// entries (the `Vm::call_*` operations are declared in vm.h).
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "vm/vm.h"

namespace qv {

// The extension routes. Until the extension runners are linked in they
// answer what a Vm without loaded extensions answers.
CallResult call_extension_function(Vm& vm, const Value& entry, std::vector<Value> args, std::uint64_t pc);
// The same with the arguments where they lie (the caller's registers).
CallResult call_extension_function_at(Vm& vm, const Value& entry, const Value* values,
                                      std::span<const std::uint32_t> positions, std::uint64_t pc);
// A method called on an ExtensionObject receiver.
CallResult call_extension_method(Vm& vm, const Value& receiver, std::string_view name, std::vector<Value> args,
                                 std::uint64_t pc);
// The same with the arguments where they lie (the caller's registers).
CallResult call_extension_method_at(Vm& vm, const Value& receiver, std::string_view name, const Value* values,
                                    std::span<const std::uint32_t> positions, std::uint64_t pc);
// Whether the object's type binds a method of that name.
bool extension_object_has_method(const Vm& vm, const ExtensionObjectHandle& object, std::string_view name);

}  // namespace qv
