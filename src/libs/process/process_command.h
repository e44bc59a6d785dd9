// How a Process value's settings become a command to start: the program
// and its arguments, the environment block, the working folder and the
// standard streams; and the pipe settings read from the environment for
// every background child.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lang/result.h"
#include "libs/process/process_settings.h"
#include "platform/child_process.h"

namespace qv {

struct ProcessPipeSettings {
    std::uint64_t limit = 1048576;
    std::uint64_t read_chunk = 8192;
    std::chrono::milliseconds timeout{100};
};

// QV_PROCESS_PIPE_LIMIT, QV_PROCESS_PIPE_READ_CHUNK and
// QV_PROCESS_PIPE_TIMEOUT_MS as they are now, or the first error text.
Result<ProcessPipeSettings> process_pipe_settings();
Result<void> pipe_limits_check(std::uint64_t limit, std::uint64_t read_chunk);

// An unsigned 64-bit decimal: an optional leading "+", then digits only.
std::optional<std::uint64_t> parse_decimal_u64(std::string_view text) noexcept;

// The environment the child starts from (ours, or none with env_clear), the
// scripts' environment changes applied, then the value's own changes.
std::vector<std::string> process_environment(const ProcessSettings& settings);

// The command for the settings; `output_mode` is what the run makes of
// standard output and error when the settings leave them to it.
ChildSpec process_command_build(const ProcessSettings& settings, ChildStdio output_mode);

}  // namespace qv
