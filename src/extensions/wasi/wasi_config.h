// What a guest's WASI preview 1 environment holds: its arguments and
// environment, where its standard streams go, and the host folders it may
// reach, each under a guest path and with the rights its holder gets.
#pragma once

#include <string>
#include <vector>

#include "extensions/wasi/wasi_abi.h"

namespace qv::wasi {

// Standard input is always closed: every read gives end of input.
// Standard output and standard error are either discarded or kept in the
// context for the host to read (WasiContext::captured_stdout).
enum class OutputMode { Discard, Capture };

struct Preopen {
    std::string host_path;   // an existing folder
    std::string guest_path;  // the name the guest finds it under, as "." or "/"
    Rights rights_base = rights::all;        // what the folder's descriptor may do
    Rights rights_inheriting = rights::all;  // what descriptors opened through it may do
};

struct Config {
    std::vector<std::string> args;  // argv, program name first when there is one
    std::vector<std::string> env;   // "NAME=value" texts
    OutputMode stdout_mode = OutputMode::Discard;
    OutputMode stderr_mode = OutputMode::Discard;
    std::vector<Preopen> preopens;
    // At most this many descriptors (standard streams and preopens included);
    // more opens fail with `mfile`, so a guest cannot use up the host's.
    std::size_t max_open_fds = 256;
};

// The rights of a project folder opened for an extension: looking up and
// listing entries when it may read or write; creating, renaming and removing
// them when it may write; and for files opened through it, reading their
// bytes when it may read, changing them when it may write.
Preopen project_preopen(std::string host_path, bool may_read, bool may_write);

}  // namespace qv::wasi
