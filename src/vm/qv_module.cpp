/*
 * Answers the script calls on the QV module: facts about the system and the running process, the
 * environment, the PATH list and the feature table. A call enters through qv_module_call, which
 * checks the capability for environment methods first and then picks the handler by name.
 * Environment changes go to the override table rather than the process block, so readers have to
 * combine the two. PATH entries are compared in display form but stored as resolved paths.
 */
#include "vm/qv_module.h"

#include <array>

#include "lang/utf8_valid.h"
#include "vm/builtins.h"
#include "vm/capabilities.h"
#include "vm/env_overrides.h"
#include "vm/path_list.h"
#include "vm/runtime_stats.h"
#include "vm/system_info.h"
#include "lang/ascii_case.h"

// Declared outside the namespace so that it names the C library's own variable.
extern char** environ;

namespace qv {
namespace {

// The names handed out by qv_method_names. Calls are dispatched by separate comparisons in
// qv_module_call, so a new method has to be entered in both places, and in needs_env_capability if
// it touches the environment.
constexpr std::array<std::string_view, 16> kMethodNames = {
    "info",        "env",      "set_env", "remove_env", "has_env", "envs", "path_entries", "add_path",
    "remove_path", "has_path", "system",  "runtime",    "stats",   "has",  "features",     "runtime_id",
};

// The methods that read or change the environment need the `env` capability.
bool needs_env_capability(std::string_view name) {
    // A method left out here runs without the capability check.
    return name == "env" || name == "set_env" || name == "remove_env" || name == "has_env" || name == "envs" ||
           name == "path_entries" || name == "add_path" || name == "remove_path" || name == "has_path";
}

struct Feature {
    std::string_view name;
    bool interpreter;  // available in the interpreter; all are in the desktop engine
};
// Names are in lower case because `has` lowers its argument before comparing.
constexpr std::array<Feature, 13> kFeatures = {{
    {"web", true},    {"desktop", false}, {"ffi", true},     {"net", true},   {"device", true},
    {"mysql", true},  {"reqwest", true},  {"crypto", true},  {"fs", true},    {"process", true},
    {"stats", true},  {"bytes", true},    {"modbus", true},
}};

// The engine is told apart by its system name, so "desktop", the one entry marked false, is
// available only under qv_app.
bool feature_available(const Feature& f) { return f.interpreter || system_info().name == "qv_app"; }

// Collects named values for a result object; the adders return the builder so that calls can be
// chained. done() moves the map out, so it comes last and is called once.
class Fields {
public:
    Fields& add(std::string_view key, Value v) {
        map_.set(key, std::move(v));
        return *this;
    }
    Fields& text(std::string_view key, std::string_view v) { return add(key, Value::string(v)); }
    Fields& integer(std::string_view key, std::int64_t v) { return add(key, Value::integer(v)); }
    Value done() { return value_object_from_map(std::move(map_)); }

private:
    ObjectMap map_;
};

// Keeps an unset variable (Empty) apart from one set to an empty text.
Value optional_text_value(const std::optional<std::string>& text) {
    return text ? Value::string(*text) : Value::empty();
}

Value string_list_value(const std::vector<std::string>& list) {
    Value out = Value::new_array();
    // A reference into the array that `out` holds, so filling it fills the result.
    auto& items = out.as_array().items;
    items.reserve(list.size());
    for (const std::string& s : list) items.push_back(Value::string(s));
    return out;
}

// A missing name and an empty one are refused with the same error, which `label` opens with the
// method as scripts write it.
Result<std::string, RuntimeError> require_env_name(const Vm& vm, const std::vector<Value>& args,
                                                   std::string_view label, std::uint64_t pc) {
    std::string name = args.empty() ? std::string() : value_to_string(args[0]);
    if (name.empty())
        return fail(vm.runtime_error(std::string(label) + " requires a non-empty environment variable name", pc));
    return name;
}

// The first argument resolved as a script path.
Result<std::string, RuntimeError> require_path_argument(const Vm& vm, const std::vector<Value>& args,
                                                        std::string_view label, std::uint64_t pc) {
    const std::string text = args.empty() ? std::string() : value_to_string(args[0]);
    if (text.empty()) return fail(vm.runtime_error(std::string(label) + " requires a non-empty path", pc));
    return vm.resolve_script_relative(text);
}

Value info_value() {
    const SystemInfo& s = system_info();
    return Fields()
        .text("version", s.version)
        .text("name", s.name)
        .text("os", s.os)
        .text("arch", s.arch)
        .text("family", s.family)
        .add("debug", Value::boolean(s.debug))
        .text("exe_name", s.exe_name)
        .text("exe_ext", s.exe_ext)
        .text("lib_ext", s.lib_ext)
        .integer("pointer_width", s.pointer_width)
        .integer("threads", s.threads)
        .text("cwd", s.cwd)
        .text("exe_path", s.exe_path)
        .done();
}

Value system_value() {
    const SystemInfo& s = system_info();
    return Fields().text("os", s.os).text("arch", s.arch).text("family", s.family).integer("threads", s.threads).done();
}

Value runtime_value() {
    const std::uint64_t start = process_start_time();
    // The clock may have been set back since the start; uptime is then 0, where the unsigned
    // difference would wrap to a huge number.
    const std::uint64_t now = unix_time_now().seconds;
    return Fields()
        .integer("uptime", static_cast<std::int64_t>(now > start ? now - start : 0))
        .integer("threads", available_threads())
        .integer("start_time", static_cast<std::int64_t>(start))
        .done();
}

// The process environment in the order of its block, then the script's
// changes: a removed name dropped, a set one replaced in place or appended.
// Entries whose name or value is not valid UTF-8 are left out, as reading
// them one by one would find them unset.
Value envs_value() {
    ObjectMap map;
    // The block ends with a null pointer, and `environ` itself may be null when there is no
    // environment.
    for (char** e = environ; e && *e; ++e) {
        const std::string_view entry(*e);
        const std::size_t eq = entry.find('=', 1);  // a leading "=" belongs to the name
        if (eq == std::string_view::npos) continue;
        // Only the first separator counts, so "A=b=c" is the name "A" with the value "b=c".
        const std::string_view name = entry.substr(0, eq), value = entry.substr(eq + 1);
        if (!utf8_is_valid(name) || !utf8_is_valid(value)) continue;
        map.set(name, Value::string(value));
    }
    // The changes are applied after the process entries so that they win. If they cannot be read,
    // the process entries are returned alone.
    if (auto changes = env_override_changes()) {
        for (const EnvOverride& change : changes.value()) {
            if (change.value) map.set(change.name, Value::string(*change.value));
            else map.remove(change.name);
        }
    }
    return value_object_from_map(std::move(map));
}

// The entries of PATH, in display form; none when PATH is not set.
std::vector<std::string> displayed_path_entries() {
    std::vector<std::string> shown;
    if (auto entries = path_entries_read())
        for (const std::string& e : *entries) shown.push_back(path_display_string(e));
    return shown;
}

CallResult add_path(Vm& vm, const std::vector<Value>& args, std::uint64_t pc) {
    auto path = require_path_argument(vm, args, "QV.add_path()", pc);
    if (!path) return fail(std::move(path).error());
    // Entries are compared in display form, so a directory already listed under another spelling
    // with the same display form counts as present.
    const std::string shown = path_display_string(*path);
    const std::string mode = args.size() > 1 ? value_to_string(args[1]) : std::string();
    // The mode is checked before PATH is read, so a wrong one is an error even when the path is
    // already listed. A missing or empty mode appends.
    if (!mode.empty() && mode != "append" && mode != "prepend")
        return fail(vm.runtime_error("QV.add_path() mode must be `append` or `prepend`", pc));
    std::vector<std::string> entries = path_entries_read().value_or(std::vector<std::string>{});
    // An entry already present is left where it is, even with "prepend", and nothing is written.
    for (const std::string& e : entries)
        if (path_display_string(e) == shown) return Value::boolean(false);
    if (mode == "prepend") entries.insert(entries.begin(), *path);
    else entries.push_back(*path);
    if (auto written = path_entries_write(entries); !written) return fail(vm.runtime_error(written.error(), pc));
    return Value::boolean(true);
}

CallResult remove_path(Vm& vm, const std::vector<Value>& args, std::uint64_t pc) {
    auto path = require_path_argument(vm, args, "QV.remove_path()", pc);
    if (!path) return fail(std::move(path).error());
    const std::string shown = path_display_string(*path);
    std::vector<std::string> entries = path_entries_read().value_or(std::vector<std::string>{});
    // Every matching entry goes, not just the first: removing "/a" from "/a:/b:/a" leaves "/b".
    const std::size_t dropped = std::erase_if(entries, [&](const std::string& e) { return path_display_string(e) == shown; });
    // Without a match no override is stored, so PATH stays as it was.
    if (dropped == 0) return Value::boolean(false);
    if (auto written = path_entries_write(entries); !written) return fail(vm.runtime_error(written.error(), pc));
    return Value::boolean(true);
}

CallResult has_path(Vm& vm, const std::vector<Value>& args, std::uint64_t pc) {
    auto path = require_path_argument(vm, args, "QV.has_path()", pc);
    if (!path) return fail(std::move(path).error());
    const std::string shown = path_display_string(*path);
    for (const std::string& e : displayed_path_entries())
        if (e == shown) return Value::boolean(true);
    return Value::boolean(false);
}

// set_env and remove_env: the previous value, then the change.
CallResult change_env(Vm& vm, const std::vector<Value>& args, std::string_view label, bool remove, std::uint64_t pc) {
    auto name = require_env_name(vm, args, label, pc);
    if (!name) return fail(std::move(name).error());
    // The old value has to be read before the change, which would otherwise hide it. It is
    // returned only if the change succeeds.
    Value previous = optional_text_value(env_value(*name));
    // Setting without a value argument stores an empty text, which differs from removing the name.
    auto changed = remove ? env_override_remove(*name)
                          : env_override_set(*name, args.size() > 1 ? value_to_string(args[1]) : std::string());
    if (!changed) return fail(vm.runtime_error(changed.error(), pc));
    return previous;
}

}  // namespace

// The span refers to a constant array that lives as long as the program, so callers may keep it.
std::span<const std::string_view> qv_method_names() { return kMethodNames; }

CallResult qv_module_call(Vm& vm, const Chunk&, const Value&, std::string_view name, std::vector<Value>& args,
                          std::uint64_t pc) {
    // The capability is checked before the arguments are looked at, so a refused call reports the
    // refusal rather than a bad argument.
    if (needs_env_capability(name)) {
        if (auto allowed = vm.require_capability(Capability::Env, pc); !allowed) return fail(std::move(allowed).error());
    }
    if (name == "info") return info_value();
    if (name == "env" || name == "has_env") {
        auto var = require_env_name(vm, args, name == "env" ? "QV.env()" : "QV.has_env()", pc);
        if (!var) return fail(std::move(var).error());
        auto value = env_value(*var);
        // A variable set to an empty text exists, so has_env answers true for it.
        if (name == "has_env") return Value::boolean(value.has_value());
        return optional_text_value(value);
    }
    if (name == "set_env") return change_env(vm, args, "QV.set_env()", false, pc);
    if (name == "remove_env") return change_env(vm, args, "QV.remove_env()", true, pc);
    if (name == "envs") return envs_value();
    if (name == "path_entries") return string_list_value(displayed_path_entries());
    if (name == "add_path") return add_path(vm, args, pc);
    if (name == "remove_path") return remove_path(vm, args, pc);
    if (name == "has_path") return has_path(vm, args, pc);
    if (name == "system") return system_value();
    if (name == "runtime") return runtime_value();
    if (name == "stats") return runtime_stats(vm);
    if (name == "has") {
        // Asking without a name, or for an unknown feature, gives false and not an error.
        if (args.empty()) return Value::boolean(false);
        // Lowering the argument makes "FFI" and "ffi" the same question.
        const std::string wanted = ascii_lower(value_to_string(args[0]));
        for (const Feature& f : kFeatures)
            if (f.name == wanted) return Value::boolean(feature_available(f));
        return Value::boolean(false);
    }
    if (name == "features") {
        Fields out;
        for (const Feature& f : kFeatures) out.add(f.name, Value::boolean(feature_available(f)));
        return out.done();
    }
    if (name == "runtime_id") return Value::string(runtime_id());
    // Reached only when no comparison above matched the name.
    return fail(vm.runtime_error("QV has no method `" + std::string(name) + "`", pc));
}

}  // namespace qv
