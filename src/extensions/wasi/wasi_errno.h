// The guest's error number for a failed system call of the host.
#pragma once

#include "extensions/wasi/wasi_abi.h"

namespace qv::wasi {

// `host_errno` is a Linux errno value; one with no WASI counterpart reads as `io`.
Errno errno_from_host(int host_errno) noexcept;

// The current errno of the calling thread, translated.
Errno last_host_errno() noexcept;

}  // namespace qv::wasi
