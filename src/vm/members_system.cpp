// Constants and method names of the `QV` object.
#include <array>
#include <thread>
#include <unistd.h>

#include "vm/members.h"
#include "vm/methods.h"
#include "vm/registry.h"

namespace qv {
namespace {

constexpr std::array<std::string_view, 16> kQvMethods = {
    "info",    "env",         "set_env",     "remove_env",  "has_env", "envs",  "path_entries", "add_path",
    "remove_path", "has_path", "system",     "runtime",     "stats",   "has",   "features",     "runtime_id",
};


template <std::size_t N>
bool listed(const std::array<std::string_view, N>& list, std::string_view name) {
    for (std::string_view n : list)
        if (n == name) return true;
    return false;
}

constexpr std::string_view kArch =
#if defined(__x86_64__)
    "x86_64";
#elif defined(__aarch64__)
    "aarch64";
#elif defined(__i386__)
    "x86";
#else
    "unknown";
#endif

// "qv_app" when running as the desktop engine (an executable whose name
// says so), else "qv".
std::string_view program_name() {
    static const std::string_view name = []() -> std::string_view {
        char buf[4096];
        ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
        if (n <= 0) return std::string_view("qv");
        std::string_view path(buf, static_cast<std::size_t>(n));
        std::string_view file = path.substr(path.rfind('/') + 1);
        std::size_t dot = file.rfind('.');
        std::string_view stem = dot == 0 || dot == std::string_view::npos ? file : file.substr(0, dot);
        return stem.find("qv_app") != std::string_view::npos ? std::string_view("qv_app") : std::string_view("qv");
    }();
    return name;
}

std::int64_t available_threads() {
    static const std::int64_t n = [] {
        unsigned c = std::thread::hardware_concurrency();
        return static_cast<std::int64_t>(c == 0 ? 1 : c);
    }();
    return n;
}

}  // namespace

std::optional<Value> qv_constant(std::string_view name) {
    if (name == "VERSION") return Value::string("1.1.3");
    if (name == "NAME") return Value::string(program_name());
    if (name == "OS") return Value::string("linux");
    if (name == "ARCH") return Value::string(kArch);
    if (name == "FAMILY") return Value::string("unix");
    if (name == "DEBUG") return Value::boolean(false);
    if (name == "EXE_EXT") return Value::string("");
    if (name == "LIB_EXT") return Value::string(".so");
    if (name == "POINTER_WIDTH") return Value::integer(64);
    if (name == "THREADS") return Value::integer(available_threads());
    return std::nullopt;
}

bool is_qv_method_name(std::string_view name) { return listed(kQvMethods, name); }


namespace {

std::optional<Result<Value>> read_qv_member(const Vm&, const Value&, std::string_view name, bool) {
    if (auto constant = qv_constant(name)) return std::move(*constant);
    return std::nullopt;
}

}  // namespace

void register_system_objects(Registry& r) {
    // The QV module's functions are not built yet; its constants are.
    r.add_unbuilt_kind(ValueKind::QV, "QV", kQvMethods, false).read_member = read_qv_member;
}

}  // namespace qv
