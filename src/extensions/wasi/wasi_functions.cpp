/*
 * Builds the table through which an engine links and calls the guest's imports. Bind turns each
 * listed Context method into an entry: its parameter types give the signature letters, and a
 * static function of one common shape unpacks the raw 64-bit arguments and calls the method. The
 * engine finds an entry by name, compares the type and calls it with the context and the guest's
 * memory. After a call, stop_requested tells whether the run must end, and clear_stop_request
 * resets that state.
 */
#include "extensions/wasi/wasi_functions.h"

#include <type_traits>
#include <utility>

#include "extensions/wasi/wasi_context.h"

namespace qv::wasi {
namespace {

// The WebAssembly type of each function follows from the C++ one: a
// uint32_t parameter is an i32, a uint64_t one an i64.
template <class T>
constexpr char letter() {
    // Any other parameter type, a signed or 16-bit one for instance, stops the build instead of
    // getting a wrong letter.
    static_assert(std::is_same_v<T, std::uint32_t> || std::is_same_v<T, std::uint64_t>);
    return sizeof(T) == 8 ? 'I' : 'i';
}

template <auto Method>
struct Bind;

template <class R, class... A, R (Context::*Method)(GuestMemory, A...)>
struct Bind<Method> {
    // The closing zero lets the array convert to a string_view and keeps it from being empty for a
    // method without parameters. fd_seek, taking an Fd, a uint64_t and two uint32_t, gives "iIii".
    static constexpr char params[] = {letter<A>()..., '\0'};
    static constexpr bool returns_errno = !std::is_void_v<R>;

    static std::uint32_t call(Context& ctx, GuestMemory memory, const std::uint64_t* args) {
        return invoke(ctx, memory, args, std::index_sequence_for<A...>{});
    }

private:
    template <std::size_t... I>
    static std::uint32_t invoke(Context& ctx, GuestMemory memory, const std::uint64_t* args,
                                std::index_sequence<I...>) {
        if constexpr (returns_errno) {
            // The cast keeps the low 32 bits for an i32, so whatever the engine left in the upper
            // half is dropped.
            return (ctx.*Method)(memory, static_cast<A>(args[I])...);
        } else {
            (ctx.*Method)(memory, static_cast<A>(args[I])...);
            return 0;
        }
    }
};

// One name serves as both import name and method, so the two cannot drift apart.
#define QV_WASI_FUNCTION(name) \
    HostFunction { #name, Bind<&Context::name>::params, Bind<&Context::name>::returns_errno, &Bind<&Context::name>::call }

const std::vector<HostFunction> kFunctions = {
    QV_WASI_FUNCTION(args_get),
    QV_WASI_FUNCTION(args_sizes_get),
    QV_WASI_FUNCTION(environ_get),
    QV_WASI_FUNCTION(environ_sizes_get),
    QV_WASI_FUNCTION(clock_res_get),
    QV_WASI_FUNCTION(clock_time_get),
    QV_WASI_FUNCTION(fd_advise),
    QV_WASI_FUNCTION(fd_allocate),
    QV_WASI_FUNCTION(fd_close),
    QV_WASI_FUNCTION(fd_datasync),
    QV_WASI_FUNCTION(fd_fdstat_get),
    QV_WASI_FUNCTION(fd_fdstat_set_flags),
    QV_WASI_FUNCTION(fd_fdstat_set_rights),
    QV_WASI_FUNCTION(fd_filestat_get),
    QV_WASI_FUNCTION(fd_filestat_set_size),
    QV_WASI_FUNCTION(fd_filestat_set_times),
    QV_WASI_FUNCTION(fd_pread),
    QV_WASI_FUNCTION(fd_prestat_get),
    QV_WASI_FUNCTION(fd_prestat_dir_name),
    QV_WASI_FUNCTION(fd_pwrite),
    QV_WASI_FUNCTION(fd_read),
    QV_WASI_FUNCTION(fd_readdir),
    QV_WASI_FUNCTION(fd_renumber),
    QV_WASI_FUNCTION(fd_seek),
    QV_WASI_FUNCTION(fd_sync),
    QV_WASI_FUNCTION(fd_tell),
    QV_WASI_FUNCTION(fd_write),
    QV_WASI_FUNCTION(path_create_directory),
    QV_WASI_FUNCTION(path_filestat_get),
    QV_WASI_FUNCTION(path_filestat_set_times),
    QV_WASI_FUNCTION(path_link),
    QV_WASI_FUNCTION(path_open),
    QV_WASI_FUNCTION(path_readlink),
    QV_WASI_FUNCTION(path_remove_directory),
    QV_WASI_FUNCTION(path_rename),
    QV_WASI_FUNCTION(path_symlink),
    QV_WASI_FUNCTION(path_unlink_file),
    QV_WASI_FUNCTION(poll_oneoff),
    QV_WASI_FUNCTION(proc_exit),
    QV_WASI_FUNCTION(proc_raise),
    QV_WASI_FUNCTION(sched_yield),
    QV_WASI_FUNCTION(random_get),
    QV_WASI_FUNCTION(sock_accept),
    QV_WASI_FUNCTION(sock_recv),
    QV_WASI_FUNCTION(sock_send),
    QV_WASI_FUNCTION(sock_shutdown),
};

#undef QV_WASI_FUNCTION

}  // namespace

const std::vector<HostFunction>& preview1_functions() { return kFunctions; }

// The table is const and lives until the program ends, so a returned pointer stays valid.
const HostFunction* find_preview1_function(std::string_view name) noexcept {
    for (const HostFunction& f : kFunctions)
        if (f.name == name) return &f;
    return nullptr;
}

}  // namespace qv::wasi

namespace qv::wasi {

bool stop_requested(const Context& ctx, StopRequest& out) noexcept {
    // `out` is left untouched when no stop is pending.
    if (!ctx.stop()) return false;
    out.exit = ctx.stop()->kind == Stop::Kind::Exit;
    out.exit_code = ctx.stop()->exit_code;
    return true;
}

void clear_stop_request(Context& ctx) noexcept { ctx.clear_stop(); }

void set_interrupt_check(Context& ctx, std::function<bool()> check) { ctx.set_interrupt_check(std::move(check)); }

}  // namespace qv::wasi
