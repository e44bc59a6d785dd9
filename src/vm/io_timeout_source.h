// Where `io_default_timeout` (builtins.h) gets its answer: the I/O runtime
// sets the source when it is linked in; without one the limit is 30 seconds.
#pragma once

#include <chrono>

namespace qv {

using IoTimeoutSource = std::chrono::milliseconds (*)();
void set_io_default_timeout_source(IoTimeoutSource source) noexcept;

}  // namespace qv
