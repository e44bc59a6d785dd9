// The QV module's registration and constants.
#include <algorithm>

#include "vm/bytes_limit.h"
#include "vm/compile_cache.h"
#include "vm/members.h"
#include "vm/methods.h"
#include "vm/qv_module.h"
#include "vm/registry.h"
#include "vm/runtime_stats.h"
#include "vm/system_info.h"

namespace qv {

// Supplies the constants of the QV kind and connects that kind to the registry. A member read
// arrives from `Vm::get_member` through the registered `read_member` hook, which tries the
// constants first; any other name goes on to the method lookup. Names match exactly, case
// included.
std::optional<Value> qv_constant(std::string_view name) {
    const SystemInfo& s = system_info();
    if (name == "VERSION") return Value::string(s.version);
    if (name == "NAME") return Value::string(s.name);
    if (name == "OS") return Value::string(s.os);
    if (name == "ARCH") return Value::string(s.arch);
    if (name == "FAMILY") return Value::string(s.family);
    if (name == "DEBUG") return Value::boolean(s.debug);
    if (name == "EXE_EXT") return Value::string(s.exe_ext);
    if (name == "LIB_EXT") return Value::string(s.lib_ext);
    if (name == "POINTER_WIDTH") return Value::integer(s.pointer_width);
    if (name == "THREADS") return Value::integer(s.threads);
    return std::nullopt;
}

bool is_qv_method_name(std::string_view name) {
    auto names = qv_method_names();
    return std::find(names.begin(), names.end(), name) != names.end();
}

namespace {

// An empty optional means "not a constant", not an error: it lets `Vm::get_member` continue with
// the entry's methods.
std::optional<Result<Value>> read_qv_member(const Vm&, const Value&, std::string_view name, bool) {
    if (auto constant = qv_constant(name)) return std::move(*constant);
    return std::nullopt;
}

BytesStatsFigures bytes_figures() { return BytesStatsFigures{bytes_limit_config()}; }

}  // namespace

void register_system_objects(Registry& r) {
    KindEntry& qv = r.add_kind(ValueKind::QV, "QV");
    qv.read_member = read_qv_member;
    qv.fallback = qv_module_call;  // "QV has no method"
    // The list also backs `is_qv_method_name`, so that check and the registered names agree.
    for (std::string_view name : qv_method_names()) r.add_methods(ValueKind::QV, {{name, qv_module_call}});

    // Stores the functions, not their results, so the figures are taken when a provider is called
    // rather than at registration.
    stats_providers().bytes = bytes_figures;
    stats_providers().cache = compile_cache_stats;
}

}  // namespace qv
