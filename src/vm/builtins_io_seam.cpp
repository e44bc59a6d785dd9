// Stand-in for the I/O runtime's default time limit until that runtime
// exists: with no I/O settings to read, the limit is 30 seconds.
#include "vm/builtins.h"

namespace qv {

std::chrono::milliseconds io_default_timeout() { return std::chrono::seconds(30); }

}  // namespace qv
