/*
 * Writes to standard output through C stdio and keeps the errno value of the first failure in one
 * atomic, where 0 means none so far.
 */
#include "platform/standard_output.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace qv {
namespace {

// Script threads and the main thread write standard output; the first
// failure wins.
std::atomic<int> first_failure{0};

// The exchange succeeds only while the slot holds 0, so later failures change nothing; an errno of
// 0 is stored as EIO to count as a failure.
void note(int errnum) {
    int none = 0;
    first_failure.compare_exchange_strong(none, errnum != 0 ? errnum : EIO);
}

}  // namespace

void stdout_note_failure(int errnum) { note(errnum); }

void stdout_write(std::string_view text) {
    if (text.empty()) return;
    errno = 0;
    if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size()) note(errno);
}

void stdout_flush() {
    errno = 0;
    if (std::fflush(stdout) != 0) note(errno);
}

bool stdout_has_failed() noexcept { return first_failure.load(std::memory_order_relaxed) != 0; }

std::optional<std::string> stdout_failure() {
    stdout_flush();
    // Buffered text may fail only when flushed, hence the flush before this check.
    if (std::ferror(stdout)) note(EIO);
    const int errnum = first_failure.load();
    if (errnum == 0) return std::nullopt;
    return std::string(std::strerror(errnum));
}

}  // namespace qv
