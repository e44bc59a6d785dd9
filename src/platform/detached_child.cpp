/*
 * Starts a child nobody waits for: a detached thread owns the pidfd, blocks in child_wait so that
 * no zombie remains, then closes it, and the caller gets only the process number.
 */
#include "platform/detached_child.h"

#include <cerrno>
#include <signal.h>
#include <system_error>
#include <thread>

namespace qv {

int child_spawn_detached(const ChildSpec& spec, int& pid) {
    // Pipes are refused because only the pid is returned, so our ends would have no owner to use
    // or close them.
    if (spec.stdin_mode == ChildStdio::Pipe || spec.stdout_mode == ChildStdio::Pipe ||
        spec.stderr_mode == ChildStdio::Pipe)
        return EINVAL;
    ChildStart started;
    if (int rc = child_spawn(spec, started)) return rc;
    try {
        std::thread([pidfd = started.pidfd] {
            ChildExit exit;
            child_wait(pidfd, exit);
            close_descriptor(pidfd);
        }).detach();
    } catch (const std::system_error& e) {
        // With no thread to reap it the child cannot be left to run.
        pidfd_signal(started.pidfd, SIGKILL);
        ChildExit exit;
        child_wait(started.pidfd, exit);
        close_descriptor(started.pidfd);
        return e.code().value();
    }
    pid = started.pid;
    return 0;
}

}  // namespace qv
