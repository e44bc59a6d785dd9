// One guest's WASI preview 1 host: its descriptors, standard streams,
// arguments, environment and preopened folders, and the 46 functions of
// "wasi_snapshot_preview1". Each function takes the guest's memory and the
// guest's raw arguments (i32 as uint32_t, i64 as uint64_t) and answers an
// error number; every pointer and length is checked against the memory
// before anything is read or written (`fault` otherwise), and every path
// resolves beneath a preopened folder (path_beneath.h).
//
// proc_exit, and an interruption noticed while the guest waits in
// poll_oneoff, do not return to the guest: they set `stop()`, and the engine
// ends the guest's run with it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "extensions/wasi/fd_table.h"
#include "extensions/wasi/guest_memory.h"
#include "extensions/wasi/path_beneath.h"
#include "extensions/wasi/wasi_abi.h"
#include "extensions/wasi/wasi_config.h"
#include "lang/result.h"

namespace qv::wasi {

struct Stop {
    enum class Kind { Exit, Interrupted };
    Kind kind = Kind::Exit;
    std::uint32_t exit_code = 0;
};

class Context {
public:
    // Opens the preopened folders; a folder that cannot be opened, or is not
    // a folder, gives the system's error text.
    static Result<std::unique_ptr<Context>> create(Config config);

    Context(const Context&) = delete;
    Context& operator=(const Context&) = delete;

    // Set once the guest asked to end (proc_exit) or was interrupted; the
    // host function that set it does not return to the guest.
    const std::optional<Stop>& stop() const noexcept { return stop_; }
    void clear_stop() noexcept { stop_.reset(); }

    // Called while the guest waits (poll_oneoff with a timeout): true stops
    // the wait and the guest, so that a deadline also ends a sleeping guest.
    void set_interrupt_check(std::function<bool()> check) { interrupt_check_ = std::move(check); }

    const std::string& captured_stdout() const noexcept { return stdout_; }
    const std::string& captured_stderr() const noexcept { return stderr_; }

    // Arguments and environment.
    Errno args_get(GuestMemory m, std::uint32_t argv, std::uint32_t argv_buf);
    Errno args_sizes_get(GuestMemory m, std::uint32_t argc_out, std::uint32_t buf_size_out);
    Errno environ_get(GuestMemory m, std::uint32_t environ, std::uint32_t environ_buf);
    Errno environ_sizes_get(GuestMemory m, std::uint32_t count_out, std::uint32_t buf_size_out);

    // Clocks, randomness, scheduling, the process.
    Errno clock_res_get(GuestMemory m, std::uint32_t id, std::uint32_t resolution_out);
    Errno clock_time_get(GuestMemory m, std::uint32_t id, std::uint64_t precision, std::uint32_t time_out);
    Errno random_get(GuestMemory m, std::uint32_t buf, std::uint32_t len);
    Errno sched_yield(GuestMemory m);
    void proc_exit(GuestMemory m, std::uint32_t code);
    Errno proc_raise(GuestMemory m, std::uint32_t signal);
    Errno poll_oneoff(GuestMemory m, std::uint32_t in, std::uint32_t out, std::uint32_t count,
                      std::uint32_t events_out);

    // Descriptors.
    Errno fd_advise(GuestMemory m, Fd fd, std::uint64_t offset, std::uint64_t len, std::uint32_t advice);
    Errno fd_allocate(GuestMemory m, Fd fd, std::uint64_t offset, std::uint64_t len);
    Errno fd_close(GuestMemory m, Fd fd);
    Errno fd_datasync(GuestMemory m, Fd fd);
    Errno fd_fdstat_get(GuestMemory m, Fd fd, std::uint32_t out);
    Errno fd_fdstat_set_flags(GuestMemory m, Fd fd, std::uint32_t flags);
    Errno fd_fdstat_set_rights(GuestMemory m, Fd fd, std::uint64_t base, std::uint64_t inheriting);
    Errno fd_filestat_get(GuestMemory m, Fd fd, std::uint32_t out);
    Errno fd_filestat_set_size(GuestMemory m, Fd fd, std::uint64_t size);
    Errno fd_filestat_set_times(GuestMemory m, Fd fd, std::uint64_t atim, std::uint64_t mtim,
                                std::uint32_t fst_flags);
    Errno fd_pread(GuestMemory m, Fd fd, std::uint32_t iovs, std::uint32_t iovs_len, std::uint64_t offset,
                   std::uint32_t nread_out);
    Errno fd_prestat_get(GuestMemory m, Fd fd, std::uint32_t out);
    Errno fd_prestat_dir_name(GuestMemory m, Fd fd, std::uint32_t path, std::uint32_t path_len);
    Errno fd_pwrite(GuestMemory m, Fd fd, std::uint32_t iovs, std::uint32_t iovs_len, std::uint64_t offset,
                    std::uint32_t nwritten_out);
    Errno fd_read(GuestMemory m, Fd fd, std::uint32_t iovs, std::uint32_t iovs_len, std::uint32_t nread_out);
    Errno fd_readdir(GuestMemory m, Fd fd, std::uint32_t buf, std::uint32_t buf_len, std::uint64_t cookie,
                     std::uint32_t bufused_out);
    Errno fd_renumber(GuestMemory m, Fd fd, Fd to);
    Errno fd_seek(GuestMemory m, Fd fd, std::uint64_t offset, std::uint32_t whence, std::uint32_t newoffset_out);
    Errno fd_sync(GuestMemory m, Fd fd);
    Errno fd_tell(GuestMemory m, Fd fd, std::uint32_t offset_out);
    Errno fd_write(GuestMemory m, Fd fd, std::uint32_t iovs, std::uint32_t iovs_len, std::uint32_t nwritten_out);

    // Paths, each resolved beneath the folder `fd` names.
    Errno path_create_directory(GuestMemory m, Fd fd, std::uint32_t path, std::uint32_t path_len);
    Errno path_filestat_get(GuestMemory m, Fd fd, std::uint32_t flags, std::uint32_t path, std::uint32_t path_len,
                            std::uint32_t out);
    Errno path_filestat_set_times(GuestMemory m, Fd fd, std::uint32_t flags, std::uint32_t path,
                                  std::uint32_t path_len, std::uint64_t atim, std::uint64_t mtim,
                                  std::uint32_t fst_flags);
    Errno path_link(GuestMemory m, Fd old_fd, std::uint32_t old_flags, std::uint32_t old_path,
                    std::uint32_t old_len, Fd new_fd, std::uint32_t new_path, std::uint32_t new_len);
    Errno path_open(GuestMemory m, Fd fd, std::uint32_t dirflags, std::uint32_t path, std::uint32_t path_len,
                    std::uint32_t oflags, std::uint64_t rights_base, std::uint64_t rights_inheriting,
                    std::uint32_t fdflags, std::uint32_t fd_out);
    Errno path_readlink(GuestMemory m, Fd fd, std::uint32_t path, std::uint32_t path_len, std::uint32_t buf,
                        std::uint32_t buf_len, std::uint32_t bufused_out);
    Errno path_remove_directory(GuestMemory m, Fd fd, std::uint32_t path, std::uint32_t path_len);
    Errno path_rename(GuestMemory m, Fd fd, std::uint32_t old_path, std::uint32_t old_len, Fd new_fd,
                      std::uint32_t new_path, std::uint32_t new_len);
    Errno path_symlink(GuestMemory m, std::uint32_t old_path, std::uint32_t old_len, Fd fd,
                       std::uint32_t new_path, std::uint32_t new_len);
    Errno path_unlink_file(GuestMemory m, Fd fd, std::uint32_t path, std::uint32_t path_len);

    // Sockets: the host hands out none, so these only tell a missing
    // descriptor (`badf`) from one that is not a socket (`notsock`).
    Errno sock_accept(GuestMemory m, Fd fd, std::uint32_t flags, std::uint32_t fd_out);
    Errno sock_recv(GuestMemory m, Fd fd, std::uint32_t ri_data, std::uint32_t ri_data_len,
                    std::uint32_t ri_flags, std::uint32_t ro_datalen_out, std::uint32_t ro_flags_out);
    Errno sock_send(GuestMemory m, Fd fd, std::uint32_t si_data, std::uint32_t si_data_len,
                    std::uint32_t si_flags, std::uint32_t so_datalen_out);
    Errno sock_shutdown(GuestMemory m, Fd fd, std::uint32_t how);

private:
    explicit Context(Config config);

    // The entry of `fd` when it is open and holds every right of `needed`.
    Errno entry(Fd fd, Rights needed, FdEntry*& out);
    // The same for a folder, as path operations need it (`notdir` otherwise).
    Errno directory(Fd fd, Rights needed, FdEntry*& out);
    Errno guest_path(GuestMemory m, std::uint32_t ptr, std::uint32_t len, std::string_view& out);
    // The folder `fd` (holding `needed`), the guest's path, and the folder
    // beneath it that holds the path's last name, opened.
    Errno name_beneath(GuestMemory m, Fd fd, Rights needed, std::uint32_t path, std::uint32_t path_len,
                       FdEntry*& dir, std::string_view& text, ParentAndName& at);
    // The same, then `act` on the last name in that folder; its -1 gives
    // the host's error number.
    Errno act_on_name(GuestMemory m, Fd fd, Rights needed, std::uint32_t path, std::uint32_t path_len,
                      int (*act)(int parent, const char* name));
    Errno write_output(FdEntry& e, GuestMemory m, std::uint32_t iovs, std::uint32_t iovs_len,
                       std::uint64_t& written);
    Errno wait_until(std::int64_t deadline_ns);
    bool interrupted();

    Config config_;
    FdTable fds_;
    std::string stdout_;
    std::string stderr_;
    std::optional<Stop> stop_;
    std::function<bool()> interrupt_check_;
};

}  // namespace qv::wasi
