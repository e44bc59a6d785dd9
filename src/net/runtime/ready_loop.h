// The loop of a listener or a receiving socket: it waits until the
// descriptor has something to take and lets the service take it, while the
// service's closed flag stays clear. The flag is looked at before every wait
// and at least every 200 ms during one, so a close takes effect within that
// time; a failure pauses the loop 50 ms.
#pragma once

#include <functional>
#include <memory>
#include <optional>

#include "lang/result.h"
#include "net/runtime/closed_flag.h"
#include "net/runtime/net_messages.h"
#include "platform/unique_fd.h"
#include "runtime/io_runtime.h"

namespace qv {

struct ReadyLoopHooks {
    // Takes what the descriptor has now without waiting (a batch at most);
    // a failure to report and pause for.
    std::function<std::optional<NetIoError>(IoContext&, int fd)> take;
    std::function<void(const NetIoError&)> failed;
    // The loop saw the flag and let go of the descriptor.
    std::function<void()> ended;
};

// Starts the loop on the I/O runtime; it shares the descriptor (which closes
// with its last owner). The runtime's error text when it cannot start.
Result<void> net_ready_loop_start(std::shared_ptr<UniqueFd> fd, ClosedFlag closed, ReadyLoopHooks hooks);

}  // namespace qv
