// The 46 functions of "wasi_snapshot_preview1" as an engine binds them: each
// with its import name, its WebAssembly type and a call that takes the raw
// arguments. An engine links an import only to the entry of the same name
// whose type matches exactly.
//
// Written in the common subset of C++17 and C++20, like guest_memory.h, for
// the engine's sources.
#pragma once

#include <cstdint>
#include <functional>
#include <string_view>
#include <vector>

#include "extensions/wasi/guest_memory.h"

namespace qv::wasi {

class Context;

inline constexpr std::string_view kImportModule = "wasi_snapshot_preview1";

struct HostFunction {
    std::string_view name;
    // One letter per parameter, 'i' for i32 and 'I' for i64.
    std::string_view params;
    // One i32 result (the error number), or none (proc_exit).
    bool returns_errno;
    // `args` holds one value per parameter, an i32 in its low 32 bits. The
    // answer is the error number; once `stop_requested` holds it is not
    // handed to the guest, whose run ends instead.
    std::uint32_t (*call)(Context& ctx, GuestMemory memory, const std::uint64_t* args);
};

const std::vector<HostFunction>& preview1_functions();

// The function of that import name, or null.
const HostFunction* find_preview1_function(std::string_view name) noexcept;

// What the engine asks of a context without seeing its class: whether the
// guest is to stop (it exited, or was interrupted while it waited) and with
// which exit code, and the check a waiting guest makes for interruption.
struct StopRequest {
    bool exit = false;  // else interrupted
    std::uint32_t exit_code = 0;
};
bool stop_requested(const Context& ctx, StopRequest& out) noexcept;
void clear_stop_request(Context& ctx) noexcept;
void set_interrupt_check(Context& ctx, std::function<bool()> check);

}  // namespace qv::wasi
