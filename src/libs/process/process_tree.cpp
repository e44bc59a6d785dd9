#include "libs/process/process_tree.h"

#include <cerrno>
#include <csignal>
#include <unordered_set>

#include "libs/process/process_internal.h"
#include "platform/child_process.h"
#include "platform/os_error.h"

namespace qv {
namespace {

// How long a kill waits for the child to be gone, so that what the script
// asks next (try_wait, a second kill) sees it ended.
constexpr int kKillSettleMs = 5000;

// A pidfd for the process the table listed, or -1 when it is gone (or its
// number now names another process).
int open_listed(const ProcessEntry& entry) {
    int fd = -1;
    if (pidfd_for(entry.pid, fd) != 0) return -1;
    const auto now = process_entry(entry.pid);
    if (!now || now->start_time != entry.start_time) {
        close_descriptor(fd);
        return -1;
    }
    return fd;
}

enum class Signalled { Yes, Gone };

// Sends `signal` to a listed process; an error text when sending fails.
Result<Signalled> signal_listed(const ProcessEntry& entry, int signal) {
    const int fd = open_listed(entry);
    if (fd < 0) return Signalled::Gone;
    const int rc = pidfd_signal(fd, signal);
    close_descriptor(fd);
    if (rc == ESRCH) return Signalled::Gone;
    if (rc != 0) return fail(os_error_text(rc));
    return Signalled::Yes;
}

// `terminate_pid`: a process that cannot be opened is skipped.
Result<bool> terminate_listed(const ProcessEntry& entry) {
    auto sent = signal_listed(entry, SIGKILL);
    if (!sent) return fail("failed to terminate process " + std::to_string(entry.pid) + ": " + sent.error());
    return *sent == Signalled::Yes;
}

// One process of the child's tree; signal 0 only asks whether it is there.
Result<Signalled> signal_member(ChildState& child, const ProcessEntry& entry, int signal) {
    if (entry.pid != child.pid) return signal_listed(entry, signal);
    const int rc = pidfd_signal(child.pidfd, signal);
    if (rc == ESRCH) return Signalled::Gone;
    if (rc != 0) return fail(os_error_text(rc));
    return Signalled::Yes;
}

Result<void> terminate_child(ChildState& child) {
    child.killed_by_us = true;
    const int rc = pidfd_signal(child.pidfd, SIGKILL);
    // Gone already counts as terminated.
    if (rc != 0 && rc != ESRCH) return fail(os_error_text(rc));
    return {};
}

}  // namespace

std::vector<ProcessEntry> collect_descendants(const std::vector<ProcessEntry>& table, int root) {
    std::vector<ProcessEntry> out;
    std::unordered_set<int> listed;
    // Each frame walks the table for the children of one process, from the
    // index it stopped at; a child found is walked before the next sibling.
    struct Frame {
        int parent;
        std::size_t next;
    };
    std::vector<Frame> stack{{root, 0}};
    while (!stack.empty()) {
        Frame& frame = stack.back();
        bool descended = false;
        while (frame.next < table.size()) {
            const ProcessEntry& entry = table[frame.next++];
            if (entry.parent != frame.parent || entry.pid == frame.parent || entry.pid == root) continue;
            if (!listed.insert(entry.pid).second) continue;
            out.push_back(entry);
            stack.push_back({entry.pid, 0});
            descended = true;
            break;
        }
        if (!descended) stack.pop_back();
    }
    return out;
}

Result<void> process_kill_tree(ChildState& child) {
    std::optional<std::string> first_error;
    std::vector<ProcessEntry> table;
    if (int rc = process_table_snapshot(table)) {
        first_error = "failed to read Windows process snapshot: " + os_error_text(rc);
    } else {
        const std::vector<ProcessEntry> descendants = collect_descendants(table, child.pid);
        for (auto it = descendants.rbegin(); it != descendants.rend(); ++it) {
            auto done = terminate_listed(*it);
            if (!done) {
                first_error = std::move(done).error();
                break;
            }
        }
    }
    // The child itself goes through its own handle, which names it for sure.
    auto ended = terminate_child(child);
    if (first_error) {
        if (!ended) return fail(*first_error + "; fallback process termination failed: " + ended.error());
    } else if (!ended) {
        return fail("failed to terminate process: " + ended.error());
    }
    child_await_end(child.pidfd, kKillSettleMs);
    return {};
}

Result<bool> process_kill(ChildState& child) {
    auto ended = child_has_ended(child);
    if (!ended) return fail(std::move(ended).error());
    if (*ended) return false;
    auto killed = process_kill_tree(child);
    if (!killed) return fail(std::move(killed).error());
    return true;
}

Result<bool> process_suspend_resume(ChildSlot& slot, bool resume) {
    ChildState* child = slot.child.get();
    if (!child) return false;
    auto ended = child_has_ended(*child);
    if (!ended) return fail(std::move(ended).error());
    if (*ended) return false;
    std::vector<ProcessEntry> table;
    if (int rc = process_table_snapshot(table))
        return fail("failed to read Windows process snapshot: " + os_error_text(rc));
    std::vector<ProcessEntry> tree = collect_descendants(table, child->pid);
    const auto root = process_entry(child->pid);
    if (!root) return false;
    tree.push_back(*root);
    const std::string_view action = resume ? "resume" : "suspend";
    bool any = false;
    for (const ProcessEntry& entry : tree) {
        const auto key = std::make_pair(entry.pid, entry.start_time);
        auto count = child->suspensions.find(key);
        // Stop signals do not nest: continue only when the last suspension
        // is undone; a process never suspended has nothing to undo.
        int signal = resume ? SIGCONT : SIGSTOP;
        if (resume && count != child->suspensions.end() && count->second > 1) signal = 0;
        if (resume && count == child->suspensions.end()) signal = 0;
        Result<Signalled> sent = signal_member(*child, entry, signal);
        if (!sent) return fail("failed to " + std::string(action) + " thread " + std::to_string(entry.pid) + ": " +
                               sent.error());
        if (*sent == Signalled::Gone) continue;
        any = true;
        if (!resume) {
            ++child->suspensions[key];
        } else if (count != child->suspensions.end() && --count->second == 0) {
            child->suspensions.erase(count);
        }
    }
    return any;
}

}  // namespace qv
