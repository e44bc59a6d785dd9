// The process-wide record of the network runtime: the thread pool web
// servers run on, the running web services, and the count of services that
// produce events for the script's thread. The script runner asks it whether
// services remain, and waits in `net_runner_wait` for the web services.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string_view>
#include <vector>

#include "lang/result.h"
#include "net/runtime/guarded_state.h"
#include "net/runtime/net_service_task.h"
#include "runtime/io_runtime.h"

namespace qv {

inline constexpr std::string_view kNetRuntimeStatePoisoned = "The network runtime state lock is poisoned";
inline constexpr std::string_view kNetRunnerNotInitialized = "The network runner is not initialized";

// The web servers' threads with I/O and timers, each running an event
// loop of its own; its threads end when it is dropped (never from one of
// them).
class NetRuntime;
// The first loop, where services start and accept.
IoContext& net_runtime_context(NetRuntime& runtime);
// The loop the next connection goes to: each in turn.
IoContext& net_runtime_next_loop(NetRuntime& runtime);
std::size_t net_runtime_worker_count(const NetRuntime& runtime);

struct NetRuntimeState {
    std::shared_ptr<NetRuntime> runtime;  // none until the first web server starts
    std::map<std::uint64_t, std::shared_ptr<NetServiceTask>> web_services;
    // Web services closed by their WebServer value that are still finishing
    // the requests they began: `net_runner_wait` waits for them too.
    std::vector<std::shared_ptr<NetServiceTask>> closing;
    std::uint64_t next_service_id = 1;  // stays at its maximum instead of wrapping
    std::uint64_t event_services = 0;   // TCP, UDP and WebSocket listeners, WebSocket clients
};

GuardedState<NetRuntimeState>& net_runtime_state();

// Service counting: a service that produces events has started or ended (the
// end posts Wake, outside the lock). Changes nothing on a poisoned state.
void net_event_service_started();
void net_event_service_ended();
// Poisoned: false.
bool net_event_services_running();
bool net_services_running();

// Makes the runtime when there is none (QV_WEB_WORKERS threads; unset, 0
// or not a number: twice the processors): "failed to create the network
// runtime: {}" when that fails.
Result<void> net_runtime_ensure(NetRuntimeState& state);
// The next web service id.
std::uint64_t net_take_service_id(NetRuntimeState& state);

// The `close` of a WebServer value: the service leaves the state (kept
// among the closing ones until it has ended), its task is asked to stop,
// and Wake is posted.
Result<void> net_web_service_close(std::uint64_t id);

// Blocks until every web service, closing ones included, has ended, then
// drops the runtime.
Result<void> net_wait_for_web_services();
// Waits for each task in turn; failed ones are reported on standard error.
void net_join_services(const std::vector<std::shared_ptr<NetServiceTask>>& tasks);
// Aborts every web service, waits for them, drops the runtime, posts Wake.
Result<void> net_stop_services();

// Tells the script runner's event loop about the services (its hooks).
void net_runtime_install_hooks();

}  // namespace qv
