// What the ffi module's files share: the module's entry points by sub-kind.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "libs/ffi/ffi_handles.h"
#include "vm/capabilities.h"
#include "vm/vm.h"

namespace qv {

// ffi.load, ffi.buffer and ffi.close; the Value is the call's result or its message.
Result<Value> ffi_load(Vm& vm, std::vector<Value>& args, std::uint64_t pc);
Result<Value> ffi_buffer_new(Vm& vm, const std::vector<Value>& args, std::uint64_t pc);
Result<Value> ffi_close(const std::vector<Value>& args);

// A method call on a library: calls the export `name`.
Result<Value> ffi_call_symbol(FfiLibraryHandle& library, const Value& receiver, std::string_view name,
                              const std::vector<Value>& args);
// A method of a buffer.
Result<Value> ffi_buffer_method(FfiBufferHandle& buffer, const Value& receiver, std::string_view name,
                                const std::vector<Value>& args);

// Frees a library's module and slot; false (with the system's text) when
// the system could not unload it, which still counts as closed.
bool ffi_library_close(FfiLibraryHandle& library, std::string& error);

}  // namespace qv
