// A live instance of a WebAssembly extension: its own store and WASI
// preview 1 context (no arguments, no environment, standard input closed,
// output discarded, the project folder preopened as "." only when the
// manifest lets it touch files), its memory and entry points resolved with
// their types, told its module id and initialised by the module's own
// `qvs_init` when it has one. It belongs to the thread or shared worker that
// made it and is never used by another.
//
// The memory protocol all buffers follow: the host asks the module for room
// (`qvs_alloc`), writes, calls, and gives buffers back with `qvs_free`;
// buffers the module returns are packed as pointer × 2^32 + length. Every
// range is checked against the memory before it is touched.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "extensions/codec/value_binary.h"
#include "extensions/wasm/wasm_engine.h"
#include "extensions/wasm/wasm_runner.h"

namespace qv {

// A shared worker's timeout flag. It names a call rather than the worker:
// the worker numbers each call it runs (`running`, 0 between calls) and a
// submitter whose wait for call N ran out stores N in `interrupted` (and
// advances the engine's epoch). The instance's epoch-deadline callback stops
// the guest only while the running call is the one named, so an interrupt
// that arrives late never reaches the next caller's call.
struct WasmTimeoutFlag {
    std::atomic<std::uint64_t> running{0};
    std::atomic<std::uint64_t> interrupted{0};

    // Whether the running call is the one a submitter gave up on.
    bool is_set() const noexcept {
        const std::uint64_t call = running.load(std::memory_order_acquire);
        return call != 0 && interrupted.load(std::memory_order_acquire) == call;
    }
    // is_set(), cleared in the same step.
    bool take() noexcept {
        std::uint64_t call = running.load(std::memory_order_acquire);
        return call != 0 && interrupted.compare_exchange_strong(call, 0, std::memory_order_acq_rel);
    }
};

class WasmInstance {
public:
    WasmInstance();
    ~WasmInstance();
    WasmInstance(const WasmInstance&) = delete;
    WasmInstance& operator=(const WasmInstance&) = delete;

    std::unique_ptr<wasm::Instance> instance;
    wasm::Function alloc;     // qvs_alloc (i32) -> i32
    wasm::Function call;      // qvs_call (i32, i32, i32) -> i64
    wasm::Function free;      // qvs_free (i32, i32)
    std::optional<wasm::Function> init;      // qvs_init (i32, i32) -> i64
    std::optional<wasm::Function> shutdown;  // qvs_shutdown () -> i64
    std::optional<wasm::Function> stats;     // qvs_stats () -> i64
    // Only on a shared worker's instance.
    std::shared_ptr<WasmTimeoutFlag> timeout_flag;
    // Its own: the handles it gave out carry it, so a handle reaches no
    // object of another instance of the same module.
    const std::uint64_t generation;
};

// A new instance of the runner's module. With a timeout flag the instance
// carries an epoch deadline one tick ahead and a callback that stops the
// guest when the flag is set ("Extension `{}` shared worker received a
// timeout interrupt") and moves the deadline on otherwise.
Result<std::unique_ptr<WasmInstance>> wasm_runner_instantiate(const WasmRunner& runner,
                                                              std::shared_ptr<WasmTimeoutFlag> timeout_flag = {});

// ---- the memory protocol (every text begins "Extension `{name}` ") ----
// `label` names the buffer in messages, with its trailing blank
// ("argument ", "result ", "initialization configuration ", ...).

// How a guest call that did not return reads in messages.
std::string describe_stop(const wasm::CallError& error);

// Room for `bytes` from qvs_alloc (none for an empty buffer, whose pointer
// is 0), the range checked against `limit` and the memory, the bytes
// written; a failed write frees the buffer first.
Result<std::uint32_t> place_guest_buffer(WasmInstance& instance, const WasmRunner& runner, std::string_view label,
                                         std::span<const std::uint8_t> bytes, std::uint64_t limit);

// qvs_free of a buffer (never for length 0).
Result<void> free_guest_buffer(WasmInstance& instance, const WasmRunner& runner, std::string_view label,
                               std::uint32_t ptr, std::uint32_t len);

// The bytes of a packed buffer the module returned, checked against
// `limit` and the memory and copied out; the buffer is then freed (unless
// empty), also when the check or the copy failed. Two failures are joined
// by "; ".
Result<ValueBinary> take_guest_buffer(WasmInstance& instance, const WasmRunner& runner, std::string_view label,
                                      std::uint64_t packed, std::uint64_t limit);

// A lifecycle export's result envelope decoded under the incoming limits:
// any value is success; a decoding failure or an error envelope is the
// text "Extension `{}` lifecycle call `{}` ...".
Result<void> check_lifecycle_result(const WasmRunner& runner, std::string_view export_name,
                                    std::span<const std::uint8_t> bytes);

// `first`, or `first` and `second` joined by "; " when both failed.
std::string join_failures(std::string first, const Result<void>& second);

}  // namespace qv
