/*
 * Gathers facts about the process and its machine and hands out stored results. The cached values
 * sit in function-local statics, filled at the first call and unchanged after it, while
 * unix_time_now reads the clock each time. process_start records the time and the working
 * directory together, system_info takes its cwd from there, and runtime_id hashes fields of
 * system_info with the start time and the current time.
 */
#include "vm/system_info.h"

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "platform/executable_path.h"
#include "vm/builtins.h"
#include "vm/environment_read.h"
#include "vm/siphash.h"

namespace qv {
namespace {

constexpr std::string_view kArch =
#if defined(__x86_64__)
    "x86_64";
#elif defined(__aarch64__)
    "aarch64";
#elif defined(__i386__)
    "x86";
#elif defined(__arm__)
    "arm";
#elif defined(__riscv) && __riscv_xlen == 64
    "riscv64";
#else
    "unknown";
#endif

// The desktop engine is an executable whose file stem contains "qv_app".
std::string program_name(const std::optional<std::filesystem::path>& exe) {
    if (!exe) return "qv";
    return exe->stem().native().find("qv_app") != std::string::npos ? "qv_app" : "qv";
}

struct ProcessStart {
    std::uint64_t seconds = 0;
    std::string cwd;
};

// The first call fixes both values, whichever function makes it, so it has to come before anything
// changes the working directory. note_process_start makes that call and does nothing else.
const ProcessStart& process_start() {
    static const ProcessStart start = [] {
        ProcessStart s;
        s.seconds = unix_time_now().seconds;
        std::error_code ec;
        auto cwd = std::filesystem::current_path(ec);
        // The error_code overload reports a failure without throwing, and cwd then stays empty.
        if (!ec) s.cwd = path_display_string(cwd.native());
        return s;
    }();
    return start;
}

void write_le(SipHasher13& h, std::uint64_t v, int bytes) {
    std::uint8_t buf[16] = {};
    // A shift by 64 or more is undefined, so bytes from index 8 on stay zero. The caller may ask
    // for at most 16 bytes, the size of buf; 0x0102 in 4 bytes feeds 02 01 00 00.
    for (int i = 0; i < bytes && i < 8; ++i) buf[i] = static_cast<std::uint8_t>(v >> (8 * i));
    h.write(std::span<const std::uint8_t>(buf, static_cast<std::size_t>(bytes)));
}

// Text fed as its bytes and a 0xFF terminator, so that no two field lists
// feed the same bytes.
void write_field(SipHasher13& h, std::string_view text) {
    static constexpr std::uint8_t kEnd = 0xFF;
    h.write(text);
    h.write(std::span<const std::uint8_t>(&kEnd, 1));
}

}  // namespace

std::int64_t available_threads() {
    static const std::int64_t n = [] {
        unsigned c = std::thread::hardware_concurrency();
        // hardware_concurrency gives 0 when the number cannot be determined.
        return static_cast<std::int64_t>(c == 0 ? 1 : c);
    }();
    return n;
}

const SystemInfo& system_info() {
    static const SystemInfo info = [] {
        SystemInfo s;
        const auto exe = current_executable_path();
        s.version = "1.1.3";
        s.name = program_name(exe);
        s.os = "linux";
        s.arch = std::string(kArch);
        s.family = "unix";
        if (exe) {
            s.exe_name = value_to_string(Value::text_value(ValueKind::Fs, exe->filename().native()));
            s.exe_path = path_display_string(exe->native());
        }
        s.exe_ext = "";
        s.lib_ext = std::string(".") + "so";
        s.cwd = startup_cwd();
        s.threads = available_threads();
        return s;
    }();
    return info;
}

UnixTime unix_time_now() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
    // A clock set before 1970 would otherwise wrap to a huge unsigned number of seconds.
    if (ns < 0) return {};
    return {static_cast<std::uint64_t>(ns / 1'000'000'000), static_cast<std::uint32_t>(ns % 1'000'000'000)};
}

std::uint64_t process_start_time() { return process_start().seconds; }
const std::string& startup_cwd() { return process_start().cwd; }
void note_process_start() { (void)process_start(); }

const std::string& runtime_id() {
    static const std::string id = [] {
        const SystemInfo& s = system_info();
        SipHasher13 h(0, 0);
        write_field(h, s.os);
        write_field(h, s.arch);
        write_field(h, s.name);
        write_field(h, s.exe_path);
        write_le(h, process_start_time(), 8);
        // Nanoseconds since 1970 as a 128-bit little-endian number.
        const UnixTime now = unix_time_now();
        // The nanosecond count fits in 64 bits until the year 2554, so the upper eight bytes are
        // written as zero.
        write_le(h, now.seconds * 1'000'000'000ull + now.nanos, 8);
        write_le(h, 0, 8);
        static constexpr char kHex[] = "0123456789abcdef";
        const std::uint64_t hash = h.finish();
        std::string out = "qv-" + s.name + "-";
        // Four bits are taken at a time from the top, so the id ends in sixteen digits with
        // leading zeros kept.
        for (int shift = 60; shift >= 0; shift -= 4) out += kHex[(hash >> shift) & 0xf];
        return out;
    }();
    return id;
}

bool trace_protocol_enabled() {
    static const bool on = [] {
        auto value = environment_setting("QV_APP_TRACE_PROTOCOL");
        return value && *value == "1";
    }();
    return on;
}

}  // namespace qv
