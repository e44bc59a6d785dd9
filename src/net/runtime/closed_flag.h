// The flag a server, socket or connection shares with its tasks: set once,
// never cleared. Setting it is how the script tells the tasks to stop, and
// how the tasks tell each other.
#pragma once

#include <atomic>
#include <memory>

namespace qv {

using ClosedFlag = std::shared_ptr<std::atomic<bool>>;
inline ClosedFlag make_closed_flag() { return std::make_shared<std::atomic<bool>>(false); }

}  // namespace qv
