// The background child: starting it with its captured streams, waiting for
// it, and reading what it wrote.
#include <cerrno>
#include <csignal>
#include <unistd.h>

#include "libs/fs/fs_module.h"
#include "libs/process/process_command.h"
#include "libs/process/process_internal.h"
#include "platform/os_error.h"

namespace qv {
namespace {

// Returns 0 when all is written, an errno value on failure, and -1 when write() took nothing, a
// case that has no errno. A short write is continued: if 2 bytes of "hello" are taken, the next
// round writes "llo".
int write_all(int fd, std::string_view text) {
    while (!text.empty()) {
        const ssize_t n = ::write(fd, text.data(), text.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        if (n == 0) return -1;
        text.remove_prefix(static_cast<std::size_t>(n));
    }
    return 0;
}

std::optional<PipeEntry> capture(int fd, PipeStream stream, const ProcessPipeSettings& pipe) {
    // A negative descriptor means that the stream is not piped; reads of it then give the empty
    // value.
    if (fd < 0) return std::nullopt;
    PipeEntry entry;
    entry.buffer = std::make_shared<PipeBuffer>();
    entry.limit = pipe.limit;
    entry.read_chunk = pipe.read_chunk;
    entry.timeout = pipe.timeout;
    entry.stream = stream;
    // The descriptor now belongs to the reader thread, or is closed already if the thread could
    // not start; nothing here may use it again.
    pipe_reader_start(entry.buffer, pipe.limit, pipe.read_chunk, fd, stream);
    return entry;
}

// Settings are read and checked before the spawn, so a bad limit is reported without a child
// having been started.
Result<Value> start_child(const ProcessSettings& s) {
    auto pipe = process_pipe_settings();
    if (!pipe) return fail(std::move(pipe).error());
    if (s.pipe_limit) {
        // The command's own limit replaces the environment's and must be checked again: a limit of
        // 1000 with a read chunk of 4096 is refused.
        if (auto checked = pipe_limits_check(*s.pipe_limit, pipe->read_chunk); !checked)
            return fail(std::move(checked).error());
        pipe->limit = *s.pipe_limit;
    }
    const ChildSpec spec = process_command_build(s, ChildStdio::Pipe);
    ChildStart started;
    if (int rc = child_spawn(spec, started))
        return fail("failed to spawn process `" + s.program + "`: " + os_error_text(rc));
    auto child = std::make_unique<ChildState>(started.pid, started.pidfd);
    // The readers run before the input is written: a child that writes
    // before it reads would otherwise block us both.
    std::optional<PipeEntry> out = capture(started.stdout_fd, PipeStream::Stdout, *pipe);
    std::optional<PipeEntry> err = capture(started.stderr_fd, PipeStream::Stderr, *pipe);
    if (started.stdin_fd >= 0) {
        const int rc = write_all(started.stdin_fd, s.stdin_text ? *s.stdin_text : std::string());
        // Closing our end is what tells the child that its input is over; a child that reads to
        // the end would otherwise wait forever.
        close_descriptor(started.stdin_fd);
        if (rc != 0) {
            // A child that got only part of its input is not left running. Waiting after the kill
            // collects its exit status, so no zombie remains. The holders in `s` have not been
            // touched yet, and the reader threads keep their buffers alive through their own
            // shared pointers.
            pidfd_signal(child->pidfd, SIGKILL);
            ChildExit ignored;
            if (child_wait(child->pidfd, ignored) == 0) child->exit = ignored;
            return fail("failed to write to process stdin: " +
                        (rc < 0 ? std::string("failed to write whole buffer") : os_error_text(rc)));
        }
    }
    // Stored only once everything has succeeded. The settings are const, but the holders they
    // point to are not.
    s.pipes->out = std::move(out);
    s.pipes->err = std::move(err);
    s.child->child = std::move(child);
    return process_value(s);
}

// The exit status must be recorded already; callers check or set child.exit first.
Value exit_value(const ChildState& child) { return Value::integer(process_exit_code(*child.exit, child.killed_by_us)); }

// Input is closed before waiting, as a child still reading it might never end. Unread output does
// not block the child, because the reader threads keep draining its pipes.
Result<Value> wait_child(ChildState& child) {
    close_descriptor(child.stdin_fd);
    child.stdin_fd = -1;
    // An exit status can be collected only once, so it is kept and a second wait answers from it.
    if (!child.exit) {
        ChildExit exit;
        if (int rc = child_wait(child.pidfd, exit)) return fail("failed to wait for process: " + os_error_text(rc));
        child.exit = exit;
    }
    return exit_value(child);
}

Value stdout_state(const PipeEntry& entry) {
    PipeBuffer& buffer = *entry.buffer;
    ObjectMap out;
    out.set("kind", Value::string("stdout"));
    // Held until the object is built, so the counts and flags belong to the same moment.
    std::lock_guard lock(buffer.mutex);
    // The counts may not match the queue after a half-done change, so only the error is given.
    if (buffer.poisoned) {
        out.set("error", Value::string("pipe state lock is poisoned"));
        return value_object_from_map(std::move(out));
    }
    // Script integers are signed: a saturated total of 18446744073709551615 is shown as
    // 9223372036854775807.
    auto count = [](std::uint64_t n) { return Value::integer(n > INT64_MAX ? INT64_MAX : static_cast<std::int64_t>(n)); };
    out.set("available", count(buffer.queued));
    out.set("closed", Value::boolean(buffer.closed));
    out.set("overflow", Value::boolean(buffer.overflow));
    out.set("total_read", count(buffer.total_read));
    out.set("limit", count(entry.limit));
    out.set("read_chunk", count(entry.read_chunk));
    out.set("timeout_ms", Value::integer(entry.timeout.count()));
    return value_object_from_map(std::move(out));
}

Result<Value> read_stream(const std::optional<PipeEntry>& entry, bool lines) {
    if (!entry) return Value::empty();
    auto chunk = pipe_read_chunk(*entry);
    if (!chunk) return fail(std::move(chunk).error());
    // Covers both a timeout and the end of the stream; stdout_state's "closed" tells them apart
    // for stdout.
    if (!*chunk) return Value::empty();
    Value result;
    if (!lines) {
        result = Value::string(**chunk);
    } else {
        // text_lines_values_next moves `offset` along the chunk and returns nothing when no line
        // is left, which ends the loop.
        std::vector<Value> items;
        std::size_t offset = 0;
        while (auto line = text_lines_values_next(**chunk, offset)) items.push_back(std::move(*line));
        result = value_array_from(std::move(items));
    }
    // Must come after the result is built, because the text is moved away here. The reader thread
    // can then fill it again.
    pipe_buffer_recycle(*entry->buffer, std::move(**chunk));
    return result;
}

}  // namespace

// Asks without blocking. A recorded exit is answered first, since the system gives a child's
// status only once; a newly found one is stored for later wait and try_wait calls.
Result<bool> child_has_ended(ChildState& child) {
    if (child.exit) return true;
    bool ended = false;
    ChildExit exit;
    if (int rc = child_try_wait(child.pidfd, ended, exit)) return fail("failed to read process status: " + os_error_text(rc));
    if (ended) child.exit = exit;
    return ended;
}

std::optional<Result<Value>> process_child_call(const ProcessSettings& s, std::string_view name) {
    ChildState* child = s.child->child.get();
    // Settings whose child was never started hold a null pointer; `none` is the answer for that
    // case, so the functions passed in can take a child for granted.
    auto with_child = [&](auto&& fn, Value none) -> Result<Value> { return child ? fn(*child) : Result<Value>(none); };
    if (name == "child") return start_child(s);
    if (name == "pid") return with_child([](ChildState& c) -> Result<Value> { return Value::integer(c.pid); }, Value::empty());
    if (name == "kill") {
        return with_child(
            [](ChildState& c) -> Result<Value> {
                auto killed = process_kill(c);
                if (!killed) return fail(std::move(killed).error());
                return Value::boolean(*killed);
            },
            Value::boolean(false));
    }
    if (name == "suspend" || name == "resume") {
        // Receives the holder rather than the child, so the case of no child is not settled by
        // with_child here.
        auto done = process_suspend_resume(*s.child, name == "resume");
        if (!done) return Result<Value>(fail(std::move(done).error()));
        return Result<Value>(Value::boolean(*done));
    }
    if (name == "wait") return with_child(wait_child, Value::empty());
    if (name == "try_wait") {
        return with_child(
            [](ChildState& c) -> Result<Value> {
                auto ended = child_has_ended(c);
                if (!ended) return fail(std::move(ended).error());
                // The empty value means still running, which keeps it distinct from an exit code
                // of 0.
                return *ended ? exit_value(c) : Value::empty();
            },
            Value::empty());
    }
    // Tells only whether a child is held; it does not ask the system for its status.
    if (name == "child_running") return Result<Value>(Value::boolean(child != nullptr));
    if (name == "stdout") return Result<Value>(s.pipes->out ? stdout_state(*s.pipes->out) : Value::empty());
    if (name == "stdout_read") return read_stream(s.pipes->out, false);
    if (name == "stderr_read") return read_stream(s.pipes->err, false);
    if (name == "stdout_read_lines") return read_stream(s.pipes->out, true);
    if (name == "stderr_read_lines") return read_stream(s.pipes->err, true);
    // The name is no child method, so the caller can look elsewhere.
    return std::nullopt;
}

}  // namespace qv
