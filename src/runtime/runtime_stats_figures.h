// Hands the runtime statistics the figures of the I/O runtime, the blocking
// pool, the task executor and the timer runtime.
#pragma once

namespace qv {

void provide_runtime_stats();

}  // namespace qv
