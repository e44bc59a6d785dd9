// Starting the "qv-app-vm" worker and waiting for its start answer.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "app/state/vm_worker_handle.h"
#include "bundle/desktop_error.h"
#include "lang/result.h"

namespace qv {

inline constexpr std::size_t kVmWorkerStackBytes = std::size_t{8} << 20;

// Starts the worker on the main script's text (its source name
// `display_path`, its machine rooted at `root`) and waits, without a limit,
// until the top level has run. The Runtime error of a thread that cannot
// start, of the worker's failure text, or of a worker that ended without
// answering.
Result<std::shared_ptr<VmWorkerHandle>, DesktopError> start_vm_worker(std::string source_text,
                                                                      std::string display_path, std::string root);

}  // namespace qv
