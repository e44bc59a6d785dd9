// One call of a WebAssembly extension's function or object method across
// the module boundary: the arguments encoded as one QvValueBinary array, put
// into the module's memory, `qvs_call` run on them, the result envelope
// copied out and freed, decoded and checked against the binding's declared
// return type.
//
// Thread-local calls run on the calling thread against that thread's own
// instance of the module, kept in a per-thread cache of at most 32
// instances: a module's memory, and the objects it keeps there, persist
// between the calls of one thread. Such a call has no time limit. The
// shared service runs the invocation alone on its workers, whose instances
// carry a timeout flag.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "extensions/codec/value_binary.h"
#include "extensions/wasm/wasm_instance.h"
#include "extensions/wasm/wasm_runner.h"

namespace qv {

inline constexpr std::size_t kMaxWasmInstances = 32;

// "Extension `{}` failed to encode arguments for call `{}`: {}" on failure.
Result<ValueBinary> wasm_encode_call_args(const WasmRunner& runner, std::string_view call, std::span<const Value> args);

struct WasmCallFailure {
    std::string text;
    bool timed_out = false;  // a shared worker's timeout interrupted the call
};

// The result envelope's bytes of one `qvs_call` on `instance`.
Result<ValueBinary, WasmCallFailure> wasm_invoke_call(WasmInstance& instance, const WasmRunner& runner,
                                                      std::uint32_t call_id, std::string_view call,
                                                      std::span<const std::uint8_t> args);

// The result value, checked against the declared return type (a concrete
// type name or an object type of the runner).
Result<Value> wasm_decode_call_result(const WasmRunner& runner, std::string_view call, std::string_view returns,
                                      std::span<const std::uint8_t> bytes);

// The whole thread-local call; the arguments have passed the path-role
// check. A method call names its receiver (also the first argument), which
// must be a handle the calling thread's live instance gave out.
Result<Value> wasm_runner_call(const WasmRunner& runner, std::uint32_t call_id, std::string_view call,
                               std::string_view returns, std::span<const Value> args,
                               const ExtensionObjectHandle* receiver = nullptr);

// How many instances the calling thread keeps (for tests).
std::size_t wasm_instance_count();

}  // namespace qv
