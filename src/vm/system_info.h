// The engine's identity and platform, and the other process-wide facts the
// QV module and the runtime statistics report: each computed once, on first
// use, and kept for the life of the process.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace qv {

struct SystemInfo {
    std::string version;
    std::string name;  // "qv_app" in the desktop engine, "qv" in the interpreter
    std::string os;
    std::string arch;
    std::string family;
    std::string exe_name;  // empty when the executable's path cannot be read
    std::string exe_ext;
    std::string lib_ext;
    std::string cwd;       // startup_cwd()
    std::string exe_path;  // display form; empty when it cannot be read
    std::int64_t pointer_width = 64;
    std::int64_t threads = 1;
    bool debug = false;
};

const SystemInfo& system_info();

// Logical processors the system reports; 1 when it reports none.
std::int64_t available_threads();

struct UnixTime {
    std::uint64_t seconds = 0;  // 0 for a clock before 1970
    std::uint32_t nanos = 0;
};
UnixTime unix_time_now();

// Whole seconds since 1970 when the process started: taken with the first Vm
// (or earlier by its first reader), together with startup_cwd.
std::uint64_t process_start_time();
// The working directory at that moment, in display form; empty when it
// cannot be read. Later changes of the working directory do not show.
const std::string& startup_cwd();
// Takes both now unless already taken; every new Vm calls it.
void note_process_start();

// "qv-{name}-{16 hex digits}": the same within one process, different
// between runs.
const std::string& runtime_id();

// QV_APP_TRACE_PROTOCOL is exactly "1".
bool trace_protocol_enabled();

}  // namespace qv
