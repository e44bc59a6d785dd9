// Managed native processes: programs a page runs inside one of its open
// workspaces, under a task id, with their output captured (the newest bytes
// of each stream kept), followed as "qv://process/event" events and ended,
// with everything they started, by process_stop or process_stop_task. At
// most 32 records are kept; a finished one stays queryable until a later
// start evicts it.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json/value.hpp>

#include "app/commands/command_args.h"
#include "app/commands/page_event_gate.h"
#include "app/commands/production_state.h"

namespace qv {

struct ChildState;

inline constexpr std::string_view kProcessEvent = "qv://process/event";
inline constexpr std::size_t kProcessRecordLimit = 32;
inline constexpr std::uint64_t kProcessOutputLimit = 1048576;

struct ProcessStartOptions {
    std::string task_id;
    std::string program;
    std::vector<std::string> args;
    std::string workspace_id;
    std::string cwd;
    std::vector<std::pair<std::string, std::string>> environment;
    std::uint64_t timeout_ms = 0;
    std::uint64_t output_limit = 65536;
};

// The `options` argument: an object of exactly these fields.
Result<ProcessStartOptions> decode_process_start_options(const CommandArgs& args);

// One captured output stream: the newest `limit` bytes and how many
// before them were dropped.
struct CapturedOutput {
    std::mutex mutex;
    std::string bytes;  // under mutex
    std::atomic<std::uint64_t> dropped{0};
};

struct ManagedProcess {
    ManagedProcess();
    ~ManagedProcess();

    std::string id;  // "process-" and 32 hexadecimal digits
    std::string task_id;
    std::string identity;  // SHA-256 of "id:pid:program:started_at"
    std::string program;
    std::vector<std::string> args;
    std::string cwd;
    std::uint64_t output_limit = 0;
    std::uint64_t timeout_ms = 0;
    std::uint32_t pid = 0;
    std::uint64_t started_at = 0;  // wall-clock milliseconds
    std::string window;            // where its output and exit are told
    std::shared_ptr<PageEventGate> events;

    CapturedOutput out, err;
    std::mutex child_mutex;
    std::unique_ptr<ChildState> child;  // under child_mutex; reaped once
    std::atomic<bool> exited{false};    // exit_code is set
    std::atomic<std::int32_t> exit_code{0};
    std::atomic<bool> running{true};
    std::atomic<bool> timed_out{false};
};

boost::json::value process_snapshot(ManagedProcess& process);

Result<boost::json::value> process_start(ProductionState& state, const std::shared_ptr<PageEventGate>& events,
                                         const std::string& window_label, const ProcessStartOptions& options);
Result<boost::json::value> process_status(ProductionState& state, std::string_view process_id,
                                          std::string_view task_id, std::string_view identity);
Result<boost::json::value> process_stop(ProductionState& state, PageEventSink& events, const std::string& window_label,
                                        std::string_view process_id, std::string_view task_id,
                                        std::string_view identity);
Result<boost::json::value> process_stop_task(ProductionState& state, PageEventSink& events,
                                             const std::string& window_label, std::string_view task_id);

// Ends the process with all its descendants if it still runs and reaps
// it; `as_timeout` marks it timed out. Only the first call does anything.
Result<void> managed_process_stop(ManagedProcess& process, bool as_timeout);

}  // namespace qv
