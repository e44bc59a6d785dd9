// Running an application's `server.qv` once, on the calling thread: the web
// services it starts keep running in the process's network runtime after
// its machine is gone.
#pragma once

#include <filesystem>

#include "bundle/desktop_error.h"
#include "lang/result.h"

namespace qv {

// `script` must be a regular file holding a plain script. Its output is
// written to standard output; every failure is a Config error with the
// texts of the script's reports.
Result<void, DesktopError> run_server_script(const std::filesystem::path& script);

}  // namespace qv
