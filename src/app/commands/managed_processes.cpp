/*
 * Runs child processes for the page inside a workspace directory and keeps a record of each in the
 * production state. A start checks the options, spawns the child, registers its record and hands
 * it to three detached threads: two drain the output pipes, one watches for the end or the
 * timeout. These threads share ownership of the record, so it outlives its removal from the
 * registry. Later calls find it by process id, task id and identity together. The child's
 * descriptor and exit status are guarded by the record's child mutex, captured output by a mutex
 * per stream, and the progress flags are atomic.
 */
#include "app/commands/managed_processes.h"

#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <system_error>
#include <thread>

#include <boost/json.hpp>

#include "app/commands/command_support.h"
#include "app/commands/record_arg.h"
#include "app/commands/workspace_paths.h"
#include "lang/value_text.h"
#include "lang/white_space.h"
#include "libs/crypto/digests.h"
#include "libs/process/process_settings.h"
#include "libs/process/process_tree.h"
#include "platform/child_process.h"
#include "platform/os_error.h"
#include "platform/unique_fd.h"

extern char** environ;

namespace qv {

namespace {

constexpr std::array<std::string_view, 8> kOptionFields = {"task_id", "program", "args", "workspace_id",
                                                           "cwd", "environment", "timeout_ms", "output_limit"};
constexpr std::size_t kTextLimit = 32768;
constexpr std::size_t kArgLimit = 256;
constexpr std::size_t kEnvironmentLimit = 64;
constexpr std::size_t kEnvironmentNameLimit = 256;
// 24 hours in milliseconds: 24 * 60 * 60 * 1000.
constexpr std::uint64_t kTimeoutLimit = 86400000;
constexpr std::size_t kReadSize = 8192;
constexpr int kWatchIntervalMs = 25;

// Wall-clock time, since the value is also shown to the page as the start time; a clock before
// 1970 reads as 0 instead of wrapping to a huge number.
std::uint64_t now_ms() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
    return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

// Child output may be any bytes, but JSON text must be UTF-8. Events convert one chunk at a time,
// snapshots the whole kept buffer.
std::string lossy_text(std::string_view bytes) {
    std::string text;
    text.reserve(bytes.size());
    append_utf8_lossy(text, bytes);
    return text;
}

void emit_process_event(PageEventSink& events, const std::string& window, const ManagedProcess& p,
                        std::string_view kind, std::string_view data) {
    boost::json::object payload;
    payload["process_id"] = p.id;
    payload["task_id"] = p.task_id;
    payload["kind"] = kind;
    payload["data"] = data;
    payload["pid"] = p.pid;
    events.send(window, kProcessEvent, boost::json::serialize(payload));
}

// A death by a signal reads as 128 plus the signal, as a shell shows it.
// Once reaped, the process descriptor names nothing any more: a finished
// record waiting for eviction holds no descriptor.
void store_exit(ManagedProcess& p, const ChildExit& status) {
    // The caller holds the child mutex, as the descriptor is closed and replaced here. The code is
    // stored before the exited flag, so a reader that sees the flag also finds the code. Signal 9,
    // for example, gives 137.
    p.child->exit = status;
    close_descriptor(p.child->pidfd);
    p.child->pidfd = -1;
    p.exit_code.store(status.signalled ? 128 + status.code : status.code);
    p.exited.store(true);
}

// The inherited environment with the page's entries set on top.
std::vector<std::string> child_environment(const std::vector<std::pair<std::string, std::string>>& changes) {
    std::vector<std::string> block;
    for (char** entry = environ; entry && *entry; ++entry) {
        const std::string_view text(*entry);
        // An entry without an equals sign counts as a name in full, because find then returns
        // npos.
        const std::string_view name = text.substr(0, text.find('='));
        bool replaced = false;
        for (const auto& [key, value] : changes) replaced = replaced || key == name;
        if (!replaced) block.emplace_back(text);
    }
    for (const auto& [key, value] : changes) {
        std::string entry = key + "=" + value;
        bool again = false;
        // Inherited entries with these names are already gone, so a match here comes from an
        // earlier change: A=1 followed by A=2 leaves the single entry A=2. Comparing with the
        // equals sign included keeps PATH from matching PATHEXT=x.
        for (auto& held : block)
            if (held.compare(0, key.size() + 1, key + "=") == 0) {
                held = entry;  // a name given twice: the last value
                again = true;
            }
        if (!again) block.push_back(std::move(entry));
    }
    return block;
}

// Runs before anything is spawned, so a refusal leaves nothing to undo. The sizes compared are
// bytes, and the limits themselves are still accepted.
Result<void> check_options(const ProcessStartOptions& o) {
    if (auto ok = validate_identifier(o.task_id, "task_id"); !ok) return ok;
    if (auto ok = validate_identifier(o.workspace_id, "workspace_id"); !ok) return ok;
    if (trim_white_space(o.program).empty() || o.program.size() > kTextLimit)
        return fail(std::string("Native process program cannot be empty or exceed 32768 characters"));
    bool args_ok = o.args.size() <= kArgLimit;
    for (const auto& arg : o.args) args_ok = args_ok && arg.size() <= kTextLimit;
    if (!args_ok)
        return fail(std::string("Native process args may contain at most 256 items, each no longer than 32768 characters"));
    // A name holding an equals sign would be split at the wrong place once joined into name=value,
    // so it is refused along with an empty one.
    bool env_ok = o.environment.size() <= kEnvironmentLimit;
    for (const auto& [name, value] : o.environment)
        env_ok = env_ok && !name.empty() && name.find('=') == std::string::npos &&
                 name.size() <= kEnvironmentNameLimit && value.size() <= kTextLimit;
    if (!env_ok) return fail(std::string("Native process environment is invalid or exceeds its limit"));
    // 0 passes and means no timeout; the watcher tests for it.
    if (o.timeout_ms > kTimeoutLimit) return fail(std::string("Native process timeout_ms cannot exceed 24 hours"));
    return {};
}

// Runs on its own thread until the pipe ends. That happens when the last holder of the write end
// closes it, so a grandchild that inherited the pipe can keep output coming after the child's own
// exit.
void read_output(std::shared_ptr<ManagedProcess> p, UniqueFd fd, bool is_stdout) {
    CapturedOutput& captured = is_stdout ? p->out : p->err;
    const std::string_view kind = is_stdout ? "stdout" : "stderr";
    std::string buffer(kReadSize, '\0');
    for (;;) {
        const ssize_t n = ::read(fd.get(), buffer.data(), buffer.size());
        // A signal can interrupt a read without any data being lost, so it is tried again; end of
        // file and other errors both end the thread.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        const std::string_view chunk(buffer.data(), static_cast<std::size_t>(n));
        {
            // The lock is released before the event is sent, so a snapshot does not wait for the
            // delivery. The event carries the full chunk even when the kept buffer has reached its
            // limit.
            std::lock_guard lock(captured.mutex);
            append_bounded_output(captured.bytes, chunk, p->output_limit, captured.dropped);
        }
        emit_process_event(*p->events, p->window, *p, kind, lossy_text(chunk));
    }
}

// Loops until the process ends, times out or is stopped by someone else. Only the timeout is
// measured by the clock here; the end is read from the child itself.
void watch_exit(std::shared_ptr<ManagedProcess> p) {
    for (;;) {
        const std::uint64_t now = now_ms();
        // If the clock was set back behind the start, the unsigned subtraction would wrap and look
        // like an expired timeout; 0 is used instead.
        const std::uint64_t elapsed = now > p->started_at ? now - p->started_at : 0;
        if (p->timeout_ms != 0 && elapsed >= p->timeout_ms && p->running.load()) {
            // Set ahead of the stop, so whoever sees the running flag cleared by this stop also
            // sees the timeout. The thread then leaves after the timeout event and sends no exit
            // event.
            p->timed_out.store(true);
            (void)managed_process_stop(*p, true);
            emit_process_event(*p->events, p->window, *p, "timeout", "");
            return;
        }
        bool ended = false;
        int pidfd = -1;
        {
            // A stop on another thread may reap the child and close the descriptor, so the
            // recorded exit is looked at first and the child is queried only when there is none. A
            // child can be reaped just once.
            std::lock_guard lock(p->child_mutex);
            pidfd = p->child->pidfd;
            if (p->child->exit) {
                ended = true;
            } else {
                ChildExit status;
                if (child_try_wait(pidfd, ended, status) == 0 && ended) store_exit(*p, status);
            }
        }
        if (ended) {
            // Cleared after the exit is recorded, so a process that ended by itself does not show
            // as finished without its exit code.
            p->running.store(false);
            emit_process_event(*p->events, p->window, *p, "exit", "");
            return;
        }
        // A stop has claimed the process but not yet recorded its exit; that stop does the killing
        // and reaping, so the watcher is no longer needed.
        if (!p->running.load()) return;
        // The process descriptor turns readable when it ends: the wait is
        // cut short then instead of sleeping out the interval.
        int wait_ms = kWatchIntervalMs;
        // With a timeout of 1000 and 990 elapsed the wait shrinks from 25 to 10 ms. The
        // subtraction cannot wrap: an expired timeout has left the loop above, either through the
        // timeout branch or through the cleared running flag.
        if (p->timeout_ms != 0 && p->timeout_ms - elapsed < static_cast<std::uint64_t>(wait_ms))
            wait_ms = static_cast<int>(p->timeout_ms - elapsed);
        // Waits outside the child mutex, so a stop need not sit out the interval.
        if (pidfd >= 0) (void)child_await_end(pidfd, wait_ms);
    }
}

// Checks the form of the three keys before taking a lock, then finds the record by id and compares
// task and identity. A process id alone is therefore not enough to read or stop a process.
Result<std::shared_ptr<ManagedProcess>> lookup_managed_process(ProductionState& state, std::string_view process_id,
                                                               std::string_view task_id, std::string_view identity) {
    if (auto ok = validate_identifier(process_id, "process_id"); !ok) return fail(std::move(ok).error());
    if (auto ok = validate_identifier(task_id, "task_id"); !ok) return fail(std::move(ok).error());
    // An identity is a SHA-256 digest in hexadecimal, 32 bytes as 64 digits. Both letter cases
    // pass this test, but the later comparison is exact.
    bool identity_ok = identity.size() == 64;
    for (char c : identity)
        identity_ok = identity_ok && ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'));
    if (!identity_ok) return fail(std::string("Process identity is invalid"));
    std::shared_ptr<ManagedProcess> p;
    {
        auto guard = lock_production_state(state);
        if (!guard) return fail(std::move(guard).error());
        auto found = guard.value()->processes.find(std::string(process_id));
        if (found == guard.value()->processes.end()) return fail(std::string("Native process record does not exist"));
        // The copied pointer keeps the record alive after the state lock is released, even if a
        // new start evicts it meanwhile.
        p = found->second;
    }
    if (p->task_id != task_id || p->identity != identity)
        return fail(std::string("Process identity or task ownership does not match"));
    std::lock_guard lock(p->child_mutex);
    if (static_cast<std::uint32_t>(p->child->pid) != p->pid)
        return fail(std::string("Process PID does not match the registered handle"));
    return p;
}

std::string captured_text(CapturedOutput& captured) {
    std::lock_guard lock(captured.mutex);
    return lossy_text(captured.bytes);
}

// Ends a child that could not be registered, and reaps it.
void discard_child(ChildState& child) {
    (void)process_kill_tree(child);
    // The blocking wait collects the killed child so that no zombie stays behind; the exit is
    // recorded only if that wait succeeds.
    ChildExit status;
    if (child_wait(child.pidfd, status) == 0) child.exit = status;
}

}  // namespace

ManagedProcess::ManagedProcess() = default;
// Destroying the owned child state needs its complete type, which is known here.
ManagedProcess::~ManagedProcess() = default;

// Fields are read one after the other, so the first bad one decides the error. An absent cwd
// becomes empty, timeout_ms 0 and output_limit 65536; ranges are checked later, at the start.
Result<ProcessStartOptions> decode_process_start_options(const CommandArgs& args) {
    auto record = RecordArg::open(args, "options", kOptionFields, false);
    if (!record) return fail(std::move(record).error());
    const RecordArg& r = record.value();
    ProcessStartOptions o;
    auto task_id = r.text("task_id", std::nullopt);
    if (!task_id) return fail(std::move(task_id).error());
    auto program = r.text("program", std::nullopt);
    if (!program) return fail(std::move(program).error());
    auto list = r.texts("args");
    if (!list) return fail(std::move(list).error());
    auto workspace_id = r.text("workspace_id", std::nullopt);
    if (!workspace_id) return fail(std::move(workspace_id).error());
    auto cwd = r.text("cwd", std::string());
    if (!cwd) return fail(std::move(cwd).error());
    auto environment = r.text_map("environment");
    if (!environment) return fail(std::move(environment).error());
    auto timeout = r.u64("timeout_ms", 0);
    if (!timeout) return fail(std::move(timeout).error());
    auto limit = r.u64("output_limit", 65536);
    if (!limit) return fail(std::move(limit).error());
    o.task_id = std::move(task_id.value());
    o.program = std::move(program.value());
    o.args = std::move(list.value());
    o.workspace_id = std::move(workspace_id.value());
    o.cwd = std::move(cwd.value());
    o.environment = std::move(environment.value());
    o.timeout_ms = timeout.value();
    o.output_limit = limit.value();
    return o;
}

// Not a picture of one instant: flags and the two outputs are read one by one while the threads go
// on. A process being stopped can show running as false with exit_code still null.
boost::json::value process_snapshot(ManagedProcess& p) {
    boost::json::object o;
    o["id"] = p.id;
    o["task_id"] = p.task_id;
    o["identity"] = p.identity;
    o["pid"] = p.pid;
    o["program"] = p.program;
    boost::json::array args;
    for (const auto& arg : p.args) args.emplace_back(arg);
    o["args"] = std::move(args);
    o["cwd"] = p.cwd;
    o["running"] = p.running.load();
    if (p.exited.load())
        o["exit_code"] = p.exit_code.load();
    else
        o["exit_code"] = nullptr;
    o["timed_out"] = p.timed_out.load();
    o["stdout"] = captured_text(p.out);
    o["stderr"] = captured_text(p.err);
    o["stdout_dropped"] = p.out.dropped.load();
    o["stderr_dropped"] = p.err.dropped.load();
    o["started_at"] = p.started_at;
    return o;
}

Result<void> managed_process_stop(ManagedProcess& p, bool as_timeout) {
    // The exchange lets exactly one caller do the ending. Another caller returns success at once,
    // possibly before the process is gone.
    if (!p.running.exchange(false)) return {};
    if (as_timeout) p.timed_out.store(true);
    std::lock_guard lock(p.child_mutex);
    ChildState& child = *p.child;
    if (static_cast<std::uint32_t>(child.pid) != p.pid)
        return fail(std::string("Process PID does not match the registered handle; termination refused"));
    // The watcher may have reaped the child while this call waited for the lock; its pid must not
    // be signalled then, since the system may have given it to another process.
    if (child.exit) return {};
    bool ended = false;
    ChildExit status;
    // A child that has already ended is reaped here and keeps its own exit code instead of being
    // killed.
    if (int rc = child_try_wait(child.pidfd, ended, status))
        return fail("Failed to query process status: " + os_error_text(rc));
    if (!ended) {
        if (auto killed = process_kill_tree(child); !killed) return fail(std::move(killed).error());
        // Blocks with the child mutex held, so lookups of this process and its watcher wait until
        // the exit is stored.
        if (int rc = child_wait(child.pidfd, status)) return fail("Failed to wait for process exit: " + os_error_text(rc));
    }
    store_exit(p, status);
    return {};
}

Result<boost::json::value> process_start(ProductionState& state, const std::shared_ptr<PageEventGate>& events,
                                         const std::string& window_label, const ProcessStartOptions& o) {
    if (auto ok = require_desktop_permission(); !ok) return fail(std::move(ok).error());
    if (auto ok = check_options(o); !ok) return fail(std::move(ok).error());
    auto root = workspace_root(state, o.workspace_id);
    if (!root) return fail(std::move(root).error());
    auto cwd = resolve_workspace_path(root.value(), o.cwd, true);
    if (!cwd) return fail(std::move(cwd).error());
    // The directory is checked before the spawn, so a bad cwd gets its own message and not a
    // general start failure.
    struct stat st{};
    if (::stat(cwd.value().path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        return fail(std::string("Process cwd must be a directory within the workspace"));

    ChildSpec spec;
    spec.program = o.program;
    spec.args = o.args;
    spec.environment = child_environment(o.environment);
    spec.working_dir = cwd.value().path;
    spec.stdin_mode = ChildStdio::Null;
    spec.stdout_mode = ChildStdio::Pipe;
    spec.stderr_mode = ChildStdio::Pipe;
    ChildStart started;
    if (int rc = child_spawn(spec, started)) return fail("Failed to start native process: " + os_error_text(rc));
    // Ownership is taken right after the spawn, so the early returns below close both pipe ends.
    UniqueFd out_fd(started.stdout_fd), err_fd(started.stderr_fd);

    auto p = std::make_shared<ManagedProcess>();
    p->child = std::make_unique<ChildState>(started.pid, started.pidfd);
    p->task_id = o.task_id;
    p->program = o.program;
    p->args = o.args;
    p->cwd = cwd.value().path;
    // Brings the limit into the range from 1 to kProcessOutputLimit: 0 becomes 1 and larger values
    // are cut.
    p->output_limit = o.output_limit == 0 ? 1 : std::min(o.output_limit, kProcessOutputLimit);
    p->timeout_ms = o.timeout_ms;
    p->pid = static_cast<std::uint32_t>(started.pid);
    // This one time serves the timeout, the choice of the oldest record and the identity.
    p->started_at = now_ms();
    p->window = window_label;
    p->events = events;
    // Reserves little at first: a limit of 65536 reserves 8192 bytes, a limit of 100 just 100.
    for (CapturedOutput* captured : {&p->out, &p->err})
        captured->bytes.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(p->output_limit, kReadSize)));
    // The digest covers the random id, pid, program and start time, so a reused pid does not bring
    // back an old identity. It is not computed when no random id could be made.
    auto uuid = random_uuid_hex();
    auto identity = uuid ? sha_hex(ShaKind::Sha256, "process-" + uuid.value() + ":" + std::to_string(p->pid) + ":" +
                                                         p->program + ":" + std::to_string(p->started_at))
                         : Result<std::string>(fail(uuid.error()));
    // The child is already running at this point, so a failure has to kill and reap it before
    // returning.
    if (!uuid || !identity) {
        discard_child(*p->child);
        return fail("Failed to start native process: " + (uuid ? identity.error() : uuid.error()));
    }
    p->id = "process-" + uuid.value();
    p->identity = std::move(identity.value());

    {
        auto guard = lock_production_state(state);
        if (!guard) {
            discard_child(*p->child);
            return fail(std::move(guard).error());
        }
        auto& records = guard.value()->processes;
        // Makes room by dropping the finished record with the earliest start. Running ones are
        // never dropped; if all are running, the new child is ended and the start fails.
        while (records.size() >= kProcessRecordLimit) {
            auto oldest = records.end();
            for (auto it = records.begin(); it != records.end(); ++it)
                if (!it->second->running.load() &&
                    (oldest == records.end() || it->second->started_at < oldest->second->started_at))
                    oldest = it;
            if (oldest == records.end()) {
                std::lock_guard child_lock(p->child_mutex);
                discard_child(*p->child);
                return fail("Native process registration limit of " + std::to_string(kProcessRecordLimit) +
                            " reached");
            }
            records.erase(oldest);
        }
        // Registered before the start event goes out, so a page reacting to that event can already
        // find the process.
        records.emplace(p->id, p);
    }
    // Sent with the state lock released and before the threads exist, so none of their events can
    // be sent ahead of it.
    emit_process_event(*events, window_label, *p, "start", "");
    // Creating a thread throws system_error when the system has no resources for it. Each thread
    // gets its own pointer to the record, and each reader takes over its pipe end.
    try {
        std::thread(read_output, p, std::move(out_fd), true).detach();
        std::thread(read_output, p, std::move(err_fd), false).detach();
        std::thread(watch_exit, p).detach();
    } catch (const std::system_error&) {
        // Without its watcher nobody would see it end: it is ended now and
        // stays registered as finished.
        (void)managed_process_stop(*p, false);
    }
    return process_snapshot(*p);
}

Result<boost::json::value> process_status(ProductionState& state, std::string_view process_id,
                                          std::string_view task_id, std::string_view identity) {
    if (auto ok = require_desktop_permission(); !ok) return fail(std::move(ok).error());
    auto p = lookup_managed_process(state, process_id, task_id, identity);
    if (!p) return fail(std::move(p).error());
    // A finished process can still be queried here until its record is evicted.
    return process_snapshot(*p.value());
}

Result<boost::json::value> process_stop(ProductionState& state, PageEventSink& events, const std::string& window_label,
                                        std::string_view process_id, std::string_view task_id,
                                        std::string_view identity) {
    if (auto ok = require_desktop_permission(); !ok) return fail(std::move(ok).error());
    auto p = lookup_managed_process(state, process_id, task_id, identity);
    if (!p) return fail(std::move(p).error());
    // Stopping a finished process succeeds too, and the event below is sent in that case as well.
    // It goes to the calling window, which need not be the one that started the process.
    if (auto stopped = managed_process_stop(*p.value(), false); !stopped) return fail(std::move(stopped).error());
    emit_process_event(events, window_label, *p.value(), "stopped", "");
    return process_snapshot(*p.value());
}

Result<boost::json::value> process_stop_task(ProductionState& state, PageEventSink& events,
                                             const std::string& window_label, std::string_view task_id) {
    if (auto ok = require_desktop_permission(); !ok) return fail(std::move(ok).error());
    if (auto ok = validate_identifier(task_id, "task_id"); !ok) return fail(std::move(ok).error());
    // The matching records are collected under the state lock and stopped after its release,
    // because a stop can block until its process has ended.
    std::vector<std::shared_ptr<ManagedProcess>> owned;
    {
        auto guard = lock_production_state(state);
        if (!guard) return fail(std::move(guard).error());
        for (const auto& [id, p] : guard.value()->processes)
            if (p->task_id == task_id) owned.push_back(p);
    }
    boost::json::array snapshots;
    for (const auto& p : owned) {
        // Finished processes get no stopped event but still appear in the answer; a task without
        // processes gives an empty array. The first failing stop ends the call with its error.
        if (p->running.load()) {
            if (auto stopped = managed_process_stop(*p, false); !stopped) return fail(std::move(stopped).error());
            emit_process_event(events, window_label, *p, "stopped", "");
        }
        snapshots.push_back(process_snapshot(*p));
    }
    return boost::json::value(std::move(snapshots));
}

}  // namespace qv
