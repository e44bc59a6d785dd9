#include "platform/termination_signals.h"

#include <pthread.h>
#include <unistd.h>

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
        if (path && ::unlink(path) != 0 && errno == EISDIR) ::rmdir(path);
    }
}

[[noreturn]] void finish(int signal, bool write_text) {
    remove_cleanup_paths();
    const std::string* text = watched.load();
    if (write_text && text) {
        const char* p = text->data();
        std::size_t left = text->size();
        while (left > 0) {
            const ssize_t n = ::write(STDOUT_FILENO, p, left);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            p += n;
            left -= static_cast<std::size_t>(n);
        }
    }
    ::_exit(128 + signal);
}

void on_signal(int signal) {
    const int saved_errno = errno;
    if (watched.load() && !pthread_equal(pthread_self(), owner.load())) {
        // Only the owner may read its buffer: the signal goes there.
        if (::pthread_kill(owner.load(), signal) == 0) {
            errno = saved_errno;
            return;
        }
        finish(signal, false);
    }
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
    if (::sigaction(signal, nullptr, &old) != 0 || old.sa_handler == SIG_IGN) return;
    struct sigaction action {};
    action.sa_handler = on_signal;
    sigemptyset(&action.sa_mask);
    sigaddset(&action.sa_mask, SIGINT);
    sigaddset(&action.sa_mask, SIGTERM);
    action.sa_flags = SA_RESTART;
    ::sigaction(signal, &action, nullptr);
}

}  // namespace

void termination_signals_install() {
    install(SIGINT);
    install(SIGTERM);
}

TerminationOutput::TerminationOutput(const std::string& text) noexcept {
    owner.store(pthread_self());
    watched.store(&text);
}

TerminationOutput::~TerminationOutput() { watched.store(nullptr); }

TerminationCleanup::TerminationCleanup() noexcept {
    for (auto& slot : cleanup_paths) slot.store(nullptr);
}

TerminationCleanup::~TerminationCleanup() {
    for (auto& slot : cleanup_paths) slot.store(nullptr);
}

void TerminationCleanup::add(const std::string& path) {
    for (int i = 0; i < kPaths; ++i) {
        if (!paths_[i].empty()) continue;
        paths_[i] = path;
        cleanup_paths[i].store(paths_[i].c_str());
        return;
    }
}

TerminationOutputUse::TerminationOutputUse(const std::string& text, Kind kind) noexcept
    : active_(watched.load(std::memory_order_relaxed) == &text), kind_(kind) {
    if (!active_) return;
    if (kind_ == kChange) changing = changing + 1;
    else writing = writing + 1;
    std::atomic_signal_fence(std::memory_order_seq_cst);
}

TerminationOutputUse::~TerminationOutputUse() {
    if (!active_) return;
    std::atomic_signal_fence(std::memory_order_seq_cst);
    if (kind_ == kChange) changing = changing - 1;
    else writing = writing - 1;
    std::atomic_signal_fence(std::memory_order_seq_cst);
    if (changing == 0 && writing == 0 && pending != 0) finish(pending, true);
}

}  // namespace qv
