// The two runs to completion: `status` with the streams inherited and
// `output` with standard output and error captured. Both hand the child its
// stdin text and then end its input.
#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include "libs/process/process_command.h"
#include "libs/process/process_internal.h"
#include "platform/os_error.h"

namespace qv {
namespace {

std::string execute_error(const ProcessSettings& s, int error) {
    return "failed to execute process `" + s.program + "`: " + os_error_text(error);
}

// Writes all of `text`; a child that closed its input early just does not
// get the rest.
int write_all(int fd, std::string_view text) {
    while (!text.empty()) {
        const ssize_t n = ::write(fd, text.data(), text.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno == EPIPE ? 0 : errno;
        }
        text.remove_prefix(static_cast<std::size_t>(n));
    }
    return 0;
}

struct Captured {
    std::string out;
    std::string err;
};

// Feeds the stdin text and drains both outputs at once, so that a child
// that writes before it reads can never block us, nor we it.
int exchange(ChildStart& child, std::string_view input, Captured& captured) {
    if (child.stdin_fd >= 0) {
        if (input.empty()) {
            close_descriptor(child.stdin_fd);
            child.stdin_fd = -1;
        } else if (::fcntl(child.stdin_fd, F_SETFL, ::fcntl(child.stdin_fd, F_GETFL) | O_NONBLOCK) != 0) {
            return errno;
        }
    }
    struct Stream {
        int* fd;
        std::string* sink;  // null for the input
    };
    const Stream streams[3] = {{&child.stdin_fd, nullptr}, {&child.stdout_fd, &captured.out},
                               {&child.stderr_fd, &captured.err}};
    std::string buffer(65536, '\0');
    for (;;) {
        pollfd fds[3];
        const Stream* polled[3];
        nfds_t count = 0;
        for (const Stream& stream : streams) {
            if (*stream.fd < 0) continue;
            fds[count] = {*stream.fd, static_cast<short>(stream.sink ? POLLIN : POLLOUT), 0};
            polled[count++] = &stream;
        }
        if (count == 0) return 0;
        if (::poll(fds, count, -1) < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        for (nfds_t i = 0; i < count; ++i) {
            if (fds[i].revents == 0) continue;
            int& fd = *polled[i]->fd;
            ssize_t n;
            if (!polled[i]->sink) {
                n = ::write(fd, input.data(), input.size());
                if (n > 0) input.remove_prefix(static_cast<std::size_t>(n));
            } else {
                n = ::read(fd, buffer.data(), buffer.size());
                if (n > 0) polled[i]->sink->append(buffer.data(), static_cast<std::size_t>(n));
            }
            if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
            // A child that closed its input early just does not get the rest.
            if (n < 0 && !(errno == EPIPE && !polled[i]->sink)) return errno;
            if (n < 0 || (n == 0 && polled[i]->sink) || (!polled[i]->sink && input.empty())) {
                close_descriptor(fd);
                fd = -1;
            }
        }
    }
}

void close_pipes(ChildStart& child) {
    for (int* fd : {&child.stdin_fd, &child.stdout_fd, &child.stderr_fd}) {
        close_descriptor(*fd);
        *fd = -1;
    }
}

// Waits for the child and releases its handle; the exit code.
Result<std::int64_t> finish(const ProcessSettings& s, ChildStart& child) {
    ChildExit exit;
    const int rc = child_wait(child.pidfd, exit);
    close_descriptor(child.pidfd);
    child.pidfd = -1;
    if (rc != 0) return fail(execute_error(s, rc));
    return process_exit_code(exit, false);
}

Value text_value(const std::string& bytes) {
    std::string text;
    text.reserve(bytes.size());
    append_utf8_lossy(text, bytes);
    return Value::string(text);
}

}  // namespace

Result<Value> process_status(const ProcessSettings& s) {
    const ChildSpec spec = process_command_build(s, ChildStdio::Inherit);
    ChildStart child;
    if (int rc = child_spawn(spec, child)) return fail(execute_error(s, rc));
    int write_error = 0;
    if (child.stdin_fd >= 0) write_error = write_all(child.stdin_fd, s.stdin_text ? *s.stdin_text : std::string());
    close_pipes(child);
    auto code = finish(s, child);
    if (!code) return fail(std::move(code).error());
    if (write_error) return fail(execute_error(s, write_error));
    return Value::integer(*code);
}

Result<Value> process_output(const ProcessSettings& s) {
    const ChildSpec spec = process_command_build(s, ChildStdio::Pipe);
    ChildStart child;
    if (int rc = child_spawn(spec, child)) return fail(execute_error(s, rc));
    Captured captured;
    int exchange_error = 0;
    try {
        exchange_error = exchange(child, s.stdin_text ? std::string_view(*s.stdin_text) : std::string_view(), captured);
    } catch (const std::bad_alloc&) {
        exchange_error = ENOMEM;
    }
    // Closing our ends first lets a child blocked on a full pipe go on.
    close_pipes(child);
    auto code = finish(s, child);
    if (!code) return fail(std::move(code).error());
    if (exchange_error) return fail(execute_error(s, exchange_error));
    ObjectMap result;
    result.set("status", Value::integer(*code));
    result.set("stdout", text_value(captured.out));
    captured.out = std::string();
    result.set("stderr", text_value(captured.err));
    return value_object_from_map(std::move(result));
}

}  // namespace qv
