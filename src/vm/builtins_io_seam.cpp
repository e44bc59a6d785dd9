// The I/O runtime's default time limit, as the runtime layer answers it.
#include <atomic>

#include "vm/builtins.h"
#include "vm/io_timeout_source.h"

namespace qv {
namespace {

std::atomic<IoTimeoutSource> timeout_source{nullptr};

}  // namespace

void set_io_default_timeout_source(IoTimeoutSource source) noexcept { timeout_source.store(source); }

std::chrono::milliseconds io_default_timeout() {
    if (IoTimeoutSource source = timeout_source.load()) return source();
    return std::chrono::seconds(30);
}

}  // namespace qv
