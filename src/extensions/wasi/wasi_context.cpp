// The context itself and the functions that touch no file: arguments,
// environment, clocks, randomness, scheduling, the process, waiting and
// sockets.
#include "extensions/wasi/wasi_context.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <thread>
#include <vector>

#include "extensions/wasi/wasi_errno.h"
#include "extensions/wasi/wasi_records.h"
#include "platform/os_error.h"
#include "platform/secure_random.h"

namespace qv::wasi {
namespace {

// A guest that waits is woken this often to see whether it was interrupted.
constexpr std::chrono::milliseconds kInterruptPoll{10};

// Writes a list of NUL-terminated texts as argv/environ do: a table of
// pointers at `table` and the texts themselves from `buf` on.
Errno write_text_list(GuestMemory m, const std::vector<std::string>& texts, std::uint32_t table,
                      std::uint32_t buf) {
    // The whole pointer table is checked up front, 4 bytes per text, in 64 bits so the product
    // cannot wrap. The table stores in the loop therefore need no check of their own, while each
    // text is checked as it is reached: a fault on a later text leaves the earlier ones written.
    if (!m.contains(table, std::uint64_t{4} * texts.size())) return errno_::fault;
    std::uint64_t at = buf;
    for (std::size_t i = 0; i < texts.size(); ++i) {
        const std::string& t = texts[i];
        // The extra byte is the closing NUL. The address is also held to 32 bits because it is
        // stored as a guest pointer just below. With buf 100 and texts "a" and "bc", the pointers
        // are 100 and 102, and the next free byte is 105.
        if (!m.contains(at, t.size() + 1) || at > UINT32_MAX) return errno_::fault;
        m.store<std::uint32_t>(table + 4 * i, static_cast<std::uint32_t>(at));
        m.write(at, t);
        m.store<std::uint8_t>(at + t.size(), 0);
        at += t.size() + 1;
    }
    return errno_::success;
}

// Must count exactly what write_text_list writes, since a guest sizes its buffers from these two
// numbers: "a" and "bc" give a count of 2 and a size of 5, NULs included.
Errno write_text_sizes(GuestMemory m, const std::vector<std::string>& texts, std::uint32_t count_out,
                       std::uint32_t size_out) {
    std::uint64_t total = 0;
    for (const std::string& t : texts) total += t.size() + 1;
    // Summed in 64 bits and compared before the casts, so a list too large for a u32 gives an
    // error instead of a truncated size.
    if (total > UINT32_MAX || texts.size() > UINT32_MAX) return errno_::overflow;
    if (Errno e = store_value<std::uint32_t>(m, count_out, static_cast<std::uint32_t>(texts.size()))) return e;
    return store_value<std::uint32_t>(m, size_out, static_cast<std::uint32_t>(total));
}

// Leaves `out` unset when it answers false, so callers must not use the clock then.
bool host_clock(std::uint32_t id, clockid_t& out) noexcept {
    switch (id) {
    case clockid::realtime: out = CLOCK_REALTIME; return true;
    case clockid::monotonic: out = CLOCK_MONOTONIC; return true;
    case clockid::process_cputime: out = CLOCK_PROCESS_CPUTIME_ID; return true;
    case clockid::thread_cputime: out = CLOCK_THREAD_CPUTIME_ID; return true;
    default: return false;
    }
}

std::uint64_t ns_of(const timespec& t) noexcept {
    return static_cast<std::uint64_t>(t.tv_sec) * 1000000000ull + static_cast<std::uint64_t>(t.tv_nsec);
}

// Signed, unlike ns_of, so that callers can subtract two times and get a negative result for a
// moment already past.
std::int64_t now_ns(clockid_t clock) noexcept {
    timespec t{};
    ::clock_gettime(clock, &t);
    return static_cast<std::int64_t>(ns_of(t));
}

}  // namespace

Preopen project_preopen(std::string host_path, bool may_read, bool may_write) {
    Preopen p;
    p.host_path = std::move(host_path);
    p.guest_path = ".";
    p.rights_base = 0;
    p.rights_inheriting = 0;
    if (may_read || may_write) p.rights_base |= rights::dir_lookup;
    if (may_write) p.rights_base |= rights::dir_mutate;
    // Copied before the file rights are added: a subfolder opened through this one can do what the
    // folder itself can, and file rights appear only on what is opened. With may_read alone, base
    // is dir_lookup and inheriting is dir_lookup plus file_read; with neither flag both stay 0.
    p.rights_inheriting = p.rights_base;
    if (may_read) p.rights_inheriting |= rights::file_read;
    if (may_write) p.rights_inheriting |= rights::file_write;
    return p;
}

// Relies on config_ being declared before fds_, since the limit is read from the member after the
// argument has been moved away. The floor of 3 keeps places for the standard streams that create()
// puts in: a limit of 0 becomes 3.
Context::Context(Config config) : config_(std::move(config)), fds_(std::max<std::size_t>(config_.max_open_fds, 3)) {}

Result<std::unique_ptr<Context>> Context::create(Config config) {
    std::unique_ptr<Context> ctx(new Context(std::move(config)));
    FdEntry in, out, err;
    in.kind = FdKind::Stdin;
    out.kind = FdKind::Stdout;
    err.kind = FdKind::Stderr;
    for (FdEntry* e : {&in, &out, &err}) e->base = rights_for_kind(e->kind, rights::all);
    // The streams go in at fixed numbers before any preopen, because guests expect input, output
    // and errors at 0, 1 and 2.
    ctx->fds_.insert_at(0, std::move(in));
    ctx->fds_.insert_at(1, std::move(out));
    ctx->fds_.insert_at(2, std::move(err));
    for (const Preopen& p : ctx->config_.preopens) {
        // O_DIRECTORY makes the open itself refuse anything but a folder, and O_CLOEXEC keeps the
        // descriptor from programs the host executes.
        const int fd = ::open(p.host_path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0) return fail(os_error_text(errno));
        FdEntry dir;
        dir.kind = FdKind::Directory;
        dir.host = fs_support::UniqueFd(fd);
        dir.base = rights_for_kind(FdKind::Directory, p.rights_base);
        dir.inheriting = p.rights_inheriting;
        dir.preopen_name = p.guest_path.empty() ? "." : p.guest_path;
        Fd number;
        // The table has its own limit, apart from the system's, so a full table is reported with
        // the text for EMFILE although no system call failed.
        if (!ctx->fds_.insert(std::move(dir), number)) return fail(os_error_text(EMFILE));
    }
    return ctx;
}

// On badf `out` is null, but on notcapable it already points at the entry, so callers must go by
// the returned number and not by the pointer.
Errno Context::entry(Fd fd, Rights needed, FdEntry*& out) {
    out = fds_.find(fd);
    if (!out) return errno_::badf;
    if (!out->has(needed)) return errno_::notcapable;
    return errno_::success;
}

// The kind is tested before the rights, so a file that also lacks the rights gives notdir rather
// than notcapable.
Errno Context::directory(Fd fd, Rights needed, FdEntry*& out) {
    out = fds_.find(fd);
    if (!out) return errno_::badf;
    if (out->kind != FdKind::Directory) return errno_::notdir;
    if (!out->has(needed)) return errno_::notcapable;
    return errno_::success;
}

Errno Context::guest_path(GuestMemory m, std::uint32_t ptr, std::uint32_t len, std::string_view& out) {
    auto text = m.text(ptr, len);
    if (!text) return errno_::fault;
    out = *text;
    return errno_::success;
}

// Without a check installed nothing interrupts. When the check answers true, the stop is recorded
// here, so callers only have to return.
bool Context::interrupted() {
    if (!interrupt_check_ || !interrupt_check_()) return false;
    stop_ = Stop{Stop::Kind::Interrupted, 0};
    return true;
}

Errno Context::args_get(GuestMemory m, std::uint32_t argv, std::uint32_t argv_buf) {
    return write_text_list(m, config_.args, argv, argv_buf);
}
Errno Context::args_sizes_get(GuestMemory m, std::uint32_t argc_out, std::uint32_t buf_size_out) {
    return write_text_sizes(m, config_.args, argc_out, buf_size_out);
}
Errno Context::environ_get(GuestMemory m, std::uint32_t environ, std::uint32_t environ_buf) {
    return write_text_list(m, config_.env, environ, environ_buf);
}
Errno Context::environ_sizes_get(GuestMemory m, std::uint32_t count_out, std::uint32_t buf_size_out) {
    return write_text_sizes(m, config_.env, count_out, buf_size_out);
}

Errno Context::clock_res_get(GuestMemory m, std::uint32_t id, std::uint32_t resolution_out) {
    clockid_t clock;
    if (!host_clock(id, clock)) return errno_::inval;
    timespec t{};
    if (::clock_getres(clock, &t) != 0) return last_host_errno();
    return store_value<std::uint64_t>(m, resolution_out, ns_of(t));
}

// The precision argument is ignored; the host clock is read directly.
Errno Context::clock_time_get(GuestMemory m, std::uint32_t id, std::uint64_t, std::uint32_t time_out) {
    clockid_t clock;
    if (!host_clock(id, clock)) return errno_::inval;
    timespec t{};
    if (::clock_gettime(clock, &t) != 0) return last_host_errno();
    return store_value<std::uint64_t>(m, time_out, ns_of(t));
}

Errno Context::random_get(GuestMemory m, std::uint32_t buf, std::uint32_t len) {
    auto bytes = m.bytes(buf, len);
    if (!bytes) return errno_::fault;
    // An empty but valid range succeeds without asking the random source.
    if (bytes->empty()) return errno_::success;
    const int e = secure_random_bytes(bytes->data(), bytes->size());
    return e == 0 ? errno_::success : errno_from_host(e);
}

// The leading :: is needed, as the plain name would find this member instead of the system call.
Errno Context::sched_yield(GuestMemory) {
    ::sched_yield();
    return errno_::success;
}

void Context::proc_exit(GuestMemory, std::uint32_t code) { stop_ = Stop{Stop::Kind::Exit, code}; }

// Signals are not delivered to guests.
Errno Context::proc_raise(GuestMemory, std::uint32_t) { return errno_::nosys; }

// Sleeps in slices of at most kInterruptPoll and asks for an interruption before each one: 25 ms
// left means roughly 10, 10 and 5 ms. The deadline is tested first, so one already past succeeds
// without running the check.
Errno Context::wait_until(std::int64_t deadline_ns) {
    for (;;) {
        const std::int64_t left = deadline_ns - now_ns(CLOCK_MONOTONIC);
        if (left <= 0) return errno_::success;
        if (interrupted()) return errno_::intr;
        const auto slice = std::min<std::int64_t>(left, std::chrono::nanoseconds(kInterruptPoll).count());
        std::this_thread::sleep_for(std::chrono::nanoseconds(slice));
    }
}

Errno Context::poll_oneoff(GuestMemory m, std::uint32_t in, std::uint32_t out, std::uint32_t count,
                           std::uint32_t events_out) {
    if (count == 0) return errno_::inval;
    // Checks both arrays whole, in 64-bit arithmetic: a count of 2 needs 96 bytes at `in` and 64
    // at `out`. This is what lets the loop below dereference its loads unchecked.
    if (!m.contains(in, std::uint64_t{count} * layout::subscription_size) ||
        !m.contains(out, std::uint64_t{count} * layout::event_size) || !m.contains(events_out, 4))
        return errno_::fault;

    struct Clock {
        std::uint64_t userdata;
        std::int64_t deadline;  // on the monotonic clock
    };
    // Events are gathered here and stored only after every subscription is read, so an `out` array
    // overlapping `in` cannot spoil subscriptions still to come.
    std::vector<Record<layout::event_size>> ready;
    std::vector<Clock> clocks;
    auto event = [](std::uint64_t userdata, Errno error, std::uint8_t type) {
        Record<layout::event_size> ev;
        ev.put<std::uint64_t>(0, userdata);
        ev.put<std::uint16_t>(8, error);
        ev.put<std::uint8_t>(10, type);
        return ev;
    };
    for (std::uint32_t i = 0; i < count; ++i) {
        const std::uint64_t sub = in + std::uint64_t{i} * layout::subscription_size;
        const auto userdata = *m.load<std::uint64_t>(sub);
        const auto tag = *m.load<std::uint8_t>(sub + 8);
        if (tag == eventtype::clock) {
            const auto id = *m.load<std::uint32_t>(sub + 16);
            const auto timeout = *m.load<std::uint64_t>(sub + 24);
            const auto flags = *m.load<std::uint16_t>(sub + 40);
            clockid_t clock;
            if (!host_clock(id, clock)) {
                // A bad clock is reported as an event of its own, not as a failure of the call;
                // being ready, it also keeps the poll from waiting.
                ready.push_back(event(userdata, errno_::inval, eventtype::clock));
                continue;
            }
            // A deadline on the guest's clock, moved onto the monotonic one.
            std::int64_t wait = static_cast<std::int64_t>(std::min<std::uint64_t>(timeout, INT64_MAX / 2));
            // An absolute time becomes a distance from now on the same clock: 5000 with the clock
            // at 3000 leaves 2000. A time already past goes negative and is raised to 0 below.
            if (flags & subclock_abstime) wait -= now_ns(clock);
            // The timeout was capped at half of INT64_MAX so that adding the current time here
            // cannot overflow.
            clocks.push_back({userdata, now_ns(CLOCK_MONOTONIC) + std::max<std::int64_t>(wait, 0)});
        } else if (tag == eventtype::fd_read || tag == eventtype::fd_write) {
            const auto fd = *m.load<std::uint32_t>(sub + 16);
            FdEntry* e = nullptr;
            Errno err = entry(fd, rights::poll_fd_readwrite, e);
            Record<layout::event_size> ev = event(userdata, err, tag);
            if (!err && tag == eventtype::fd_read) {
                if (e->kind == FdKind::Stdin) {
                    // Standard input is at its end, so it is ready with a hangup.
                    ev.put<std::uint16_t>(24, event_fd_readwrite_hangup);
                } else if (e->kind == FdKind::File) {
                    struct stat st{};
                    const off_t at = ::lseek(e->host.get(), 0, SEEK_CUR);
                    // Reports the bytes left after the current position: size 100 at position 40
                    // gives 60. At or past the end the count is not set, yet the event still
                    // counts as ready.
                    if (::fstat(e->host.get(), &st) == 0 && at >= 0 && st.st_size > at)
                        ev.put<std::uint64_t>(16, static_cast<std::uint64_t>(st.st_size - at));
                } else {
                    ev.put<std::uint16_t>(8, e->kind == FdKind::Directory ? errno_::isdir : errno_::badf);
                }
            } else if (!err && (e->kind == FdKind::Stdin || e->kind == FdKind::Directory)) {
                ev.put<std::uint16_t>(8, errno_::badf);
            }
            ready.push_back(ev);
        } else {
            // An unknown tag fails the whole call, and no event has been stored by then.
            return errno_::inval;
        }
    }
    // Descriptors are always ready (files and the standard streams never
    // block), so only a poll of clocks alone waits: for the earliest.
    if (ready.empty() && !clocks.empty()) {
        std::int64_t earliest = clocks.front().deadline;
        for (const Clock& c : clocks) earliest = std::min(earliest, c.deadline);
        if (wait_until(earliest) == errno_::intr) return errno_::intr;
    }
    // The time is read again after the wait, so all clocks due by now are reported together,
    // including those due when a descriptor made the wait unnecessary.
    const std::int64_t now = now_ns(CLOCK_MONOTONIC);
    for (const Clock& c : clocks)
        if (c.deadline <= now) ready.push_back(event(c.userdata, errno_::success, eventtype::clock));
    // Each subscription gives at most one event, so these fit in the `out` range checked above.
    for (std::size_t i = 0; i < ready.size(); ++i) ready[i].store(m, out + i * layout::event_size);
    return store_value<std::uint32_t>(m, events_out, static_cast<std::uint32_t>(ready.size()));
}

namespace {
// Both answers are errors. Rights are not looked at.
Errno not_a_socket(FdTable& fds, Fd fd) { return fds.find(fd) ? errno_::notsock : errno_::badf; }
}  // namespace

Errno Context::sock_accept(GuestMemory, Fd fd, std::uint32_t, std::uint32_t) { return not_a_socket(fds_, fd); }
Errno Context::sock_recv(GuestMemory, Fd fd, std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t,
                         std::uint32_t) {
    return not_a_socket(fds_, fd);
}
Errno Context::sock_send(GuestMemory, Fd fd, std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t) {
    return not_a_socket(fds_, fd);
}
Errno Context::sock_shutdown(GuestMemory, Fd fd, std::uint32_t) { return not_a_socket(fds_, fd); }

}  // namespace qv::wasi
