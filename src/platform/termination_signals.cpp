/*
 * Ends the process on SIGINT or SIGTERM after removing registered paths, writing the watched
 * output buffer and removing one registered folder. Handler and normal code share lock-free
 * atomics and sig_atomic_t flags, since a handler can neither take locks nor allocate.
 * TerminationOutput names the buffer and its owning thread, and TerminationOutputUse marks the
 * spans in which that thread changes or writes it. A signal during a change is held in a flag and
 * acted on when the last bracket closes.
 */
#include "platform/termination_signals.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include <atomic>
#include <cerrno>
#include <csignal>

namespace qv {
namespace {

std::atomic<const std::string*> watched{nullptr};
std::atomic<pthread_t> owner{};

// Changed only on the owner's thread, where the handler reads them.
volatile std::sig_atomic_t changing = 0;
volatile std::sig_atomic_t writing = 0;
volatile std::sig_atomic_t pending = 0;  // the signal that came during a change

// The paths of the live TerminationCleanup; a slot is published once its text is whole.
std::atomic<const char*> cleanup_paths[TerminationCleanup::kPaths];

void remove_cleanup_paths() {
    for (auto& slot : cleanup_paths) {
        const char* path = slot.load();
        // On Linux unlink refuses a directory with EISDIR, and only then is rmdir tried. Slots run
        // in the order added, so files must precede their folder.
        if (path && ::unlink(path) != 0 && errno == EISDIR) ::rmdir(path);
    }
}

// The folder of termination_remove_folder_at_end, set once.
char removed_folder[PATH_MAX];
std::atomic<bool> removed_folder_set{false};

// Async-signal-safe: raw directory reads and unlinks, no allocation.
void remove_folder() {
    if (!removed_folder_set.load()) return;
    const int dir = ::open(removed_folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        // The kernel fills this buffer with dirent64 records of varying length, hence the
        // alignment and the step by d_reclen below.
        alignas(8) char entries[4096];
        for (;;) {
            const long n = ::syscall(SYS_getdents64, dir, entries, sizeof entries);
            if (n <= 0) break;
            for (long at = 0; at < n;) {
                const auto* entry = reinterpret_cast<const struct dirent64*>(entries + at);
                const char* name = entry->d_name;
                if (!(name[0] == '.' && (name[1] == 0 || (name[1] == '.' && name[2] == 0)))) ::unlinkat(dir, name, 0);
                at += entry->d_reclen;
            }
        }
        ::close(dir);
    }
    ::rmdir(removed_folder);
}

// Runs in the handler or in the destructor of TerminationOutputUse. It leaves by _exit, which
// skips atexit handlers, so it calls remove_folder itself.
[[noreturn]] void finish(int signal, bool write_text) {
    remove_cleanup_paths();
    const std::string* text = watched.load();
    if (write_text && text) {
        const char* p = text->data();
        std::size_t left = text->size();
        while (left > 0) {
            const ssize_t n = ::write(STDOUT_FILENO, p, left);
            // An interrupted write is tried again and a short one goes on from where it stopped;
            // any other failure gives up on the rest.
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            p += n;
            left -= static_cast<std::size_t>(n);
        }
    }
    remove_folder();
    ::_exit(128 + signal);
}

void on_signal(int signal) {
    // The interrupted code may be about to read errno, so each path that returns puts it back.
    const int saved_errno = errno;
    if (watched.load() && !pthread_equal(pthread_self(), owner.load())) {
        // Only the owner may read its buffer: the signal goes there.
        if (::pthread_kill(owner.load(), signal) == 0) {
            errno = saved_errno;
            return;
        }
        finish(signal, false);
    }
    // Tested before the change flag, so a signal during writing ends the process even if a change
    // is open as well.
    if (writing) finish(signal, false);  // what is on its way stays; nothing twice
    if (changing) {
        pending = signal;
        errno = saved_errno;
        return;
    }
    finish(signal, true);
}

void install(int signal) {
    struct sigaction old {};
    // A first call with no new action only reads the present one, so an ignored signal is left
    // untouched.
    if (::sigaction(signal, nullptr, &old) != 0 || old.sa_handler == SIG_IGN) return;
    struct sigaction action {};
    action.sa_handler = on_signal;
    sigemptyset(&action.sa_mask);
    // Both signals are blocked while the handler runs, so one cannot interrupt the other's
    // cleanup.
    sigaddset(&action.sa_mask, SIGINT);
    sigaddset(&action.sa_mask, SIGTERM);
    action.sa_flags = SA_RESTART;
    ::sigaction(signal, &action, nullptr);
}

}  // namespace

void termination_remove_folder_at_end(const char* path) noexcept {
    static std::atomic<bool> claimed{false};
    // A path too long for the array is turned down before the claim is made, so a later call can
    // still succeed.
    if (std::strlen(path) >= sizeof removed_folder || claimed.exchange(true)) return;
    std::memcpy(removed_folder, path, std::strlen(path) + 1);
    // Set after the copy, so a handler never sees a half-written path.
    removed_folder_set.store(true);
    std::atexit(remove_folder);
}

void termination_signals_install() {
    install(SIGINT);
    install(SIGTERM);
}

TerminationOutput::TerminationOutput(const std::string& text) noexcept {
    // The owner is stored before the text, so a handler that sees the buffer also finds the right
    // thread to pass the signal to.
    owner.store(pthread_self());
    watched.store(&text);
}

TerminationOutput::~TerminationOutput() { watched.store(nullptr); }

TerminationCleanup::TerminationCleanup() noexcept {
    for (auto& slot : cleanup_paths) slot.store(nullptr);
}

TerminationCleanup::~TerminationCleanup() {
    // Runs before the member strings are destroyed, so no slot is left pointing at freed text.
    for (auto& slot : cleanup_paths) slot.store(nullptr);
}

void TerminationCleanup::add(const std::string& path) {
    for (int i = 0; i < kPaths; ++i) {
        if (!paths_[i].empty()) continue;
        paths_[i] = path;
        // Published only once the string is in place; that string is not changed again while this
        // object lives, which keeps the pointer valid. With all slots taken, nothing is recorded.
        cleanup_paths[i].store(paths_[i].c_str());
        return;
    }
}

TerminationOutputUse::TerminationOutputUse(const std::string& text, Kind kind) noexcept
    : active_(watched.load(std::memory_order_relaxed) == &text), kind_(kind) {
    if (!active_) return;
    // Counters rather than flags, so brackets may nest: two open changes make 2, and a held signal
    // waits for 0.
    if (kind_ == kChange) changing = changing + 1;
    else writing = writing + 1;
    // Keeps the compiler from moving buffer accesses ahead of the mark, where a handler on this
    // thread would not know of them.
    std::atomic_signal_fence(std::memory_order_seq_cst);
}

TerminationOutputUse::~TerminationOutputUse() {
    if (!active_) return;
    std::atomic_signal_fence(std::memory_order_seq_cst);
    if (kind_ == kChange) changing = changing - 1;
    else writing = writing - 1;
    std::atomic_signal_fence(std::memory_order_seq_cst);
    // A signal held back during the change ends the process here, with the buffer whole again and
    // written out.
    if (changing == 0 && writing == 0 && pending != 0) finish(pending, true);
}

}  // namespace qv
