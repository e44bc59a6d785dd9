// Name tables of the global built-ins and the dispatcher by name.
#include "vm/builtins.h"

#include <array>

#include "vm/registry.h"

namespace qv {
namespace {

// Answers two separate questions about a global name: what value it reads as, and what runs when
// it is called. Reads are served from the fixed tables here, split between objects
// (`builtin_global_object`) and function values (`builtin_function_value`), so a name belongs to
// one side only. Calls ignore those tables and go through the registry in `Vm::call_builtin`, so a
// name listed here still needs a registry entry before it can be called.
constexpr std::array<std::string_view, 53> kGlobalNames = {
    "envs",   "env",        "has_envs",    "has_env", "pause",    "assert",   "echo",     "eval",
    "exit",   "include",    "include_once", "cur_dir", "cur_file", "cur_root", "bool",     "type",
    "call",   "task",       "task_all",    "task_race", "set_timeout", "set_interval", "number", "string",
    "float",  "int",        "array",       "object",  "json",     "regex",    "is_empty", "is_null",
    "sleep",  "rand",       "date",        "base64",  "bytes",    "fs",       "html",     "crypto",
    "url",    "path",       "QV",          "Math",    "ffi",      "md5",      "modbus",   "mysql",
    "net",    "process",    "reqwest",     "device",  "JSON_PRETTY",
};

// These names also stand in `kGlobalNames`, which is what gives them a function value. The stated
// size must match the list: a larger one still compiles and leaves empty names at the end, which
// an empty `name` would then match.
constexpr std::array<std::string_view, 15> kStandardModules = {
    "date", "base64", "bytes", "fs", "html", "crypto", "url", "path",
    "md5",  "modbus", "mysql", "net", "process", "reqwest", "device",
};

// The 49 function names of the global table plus the web response built-ins.
constexpr std::array<std::string_view, 4> kWebResponseNames = {"header", "status_code", "redirect", "send_file"};

// The built-ins of the core itself; the module constructors and the
// built-ins of other subsystems come from their modules (registry.h).
constexpr std::array<BuiltinEntry, 29> kCoreBuiltins = {{
    {"envs", builtin_envs},
    {"env", builtin_env},
    {"has_envs", builtin_has_envs},
    {"has_env", builtin_has_env},
    {"assert", builtin_assert},
    {"echo", builtin_echo},
    {"pause", builtin_pause},
    {"eval", builtin_eval},
    {"exit", builtin_exit},
    {"call", builtin_call},
    {"include", builtin_include},
    {"include_once", builtin_include_once},
    {"cur_dir", builtin_cur_dir},
    {"cur_file", builtin_cur_file},
    {"cur_root", builtin_cur_root},
    {"sleep", builtin_sleep},
    {"bool", builtin_bool},
    {"type", builtin_type},
    {"number", builtin_number},
    {"string", builtin_string},
    {"float", builtin_float},
    {"int", builtin_int},
    {"array", builtin_array},
    {"object", builtin_object},
    {"json", builtin_json},
    {"regex", builtin_regex},
    {"is_empty", builtin_is_empty},
    {"is_null", builtin_is_null},
    {"rand", builtin_rand},
}};

// These four names are in `kGlobalNames` but read as objects, leaving 53 - 4 = 49 that read as
// functions. The list must agree with `builtin_global_object`, or a name would get no value or a
// function value as well.
bool is_global_object_name(std::string_view name) {
    return name == "JSON_PRETTY" || name == "QV" || name == "Math" || name == "ffi";
}

}  // namespace

std::span<const std::string_view> global_name_table() { return kGlobalNames; }

std::span<const BuiltinEntry> core_builtin_table() { return kCoreBuiltins; }

bool is_standard_module_name(std::string_view name) {
    for (std::string_view n : kStandardModules)
        if (n == name) return true;
    return false;
}

std::optional<Value> builtin_function_value(std::string_view name) {
    // Global reads fall back here on every miss, so each thread keeps one
    // shared text per name instead of making a new one per read.
    constexpr std::size_t kCount = kGlobalNames.size() + kWebResponseNames.size();
    // Per thread because values are reference counted without atomics. Slots follow table order,
    // globals first: "envs" uses 0, "header" uses 53 + 0 = 53 and "send_file" 56. The slots of the
    // four object names stay unfilled.
    thread_local std::array<Value, kCount> cache;
    auto cached = [&](std::size_t i, std::string_view n) {
        // A slot not yet holding a native function has not been used on this thread, so the first
        // read fills it and later ones return a copy of the same value.
        if (!cache[i].is(ValueKind::NativeFunction)) cache[i] = Value::native_function(n);
        return cache[i];
    };
    // Must come before the search, which would otherwise find "QV" or "Math" in `kGlobalNames` and
    // return a function value for it.
    if (is_global_object_name(name)) return std::nullopt;
    for (std::size_t i = 0; i < kGlobalNames.size(); ++i)
        if (kGlobalNames[i] == name) return cached(i, name);
    for (std::size_t i = 0; i < kWebResponseNames.size(); ++i)
        if (kWebResponseNames[i] == name) return cached(kGlobalNames.size() + i, name);
    return std::nullopt;
}

// The pointer stays valid until the program ends, and null means the name is neither of the two
// modules. "ffi" is not served here; `builtin_global_object` makes a new value for it on each
// read.
const Value* builtin_module_object(std::string_view name) {
    // A module value holds nothing on the heap: one of each serves every
    // read, on any thread.
    static const Value qv = Value::module(ValueKind::QV);
    static const Value math = Value::module(ValueKind::Math);
    if (name == "QV") return &qv;
    if (name == "Math") return &math;
    return nullptr;
}

std::optional<Value> builtin_global_object(std::string_view name) {
    if (name == "JSON_PRETTY") return Value::string("JSON_PRETTY");
    if (const Value* module = builtin_module_object(name)) return *module;
    if (name == "ffi") return Value::ffi(FfiKind::Module);
    return std::nullopt;
}

// The checks run from cheapest knowledge to permission: unknown name, known but without a
// function, then capability. Each failure returns before the built-in runs, so a refused call has
// no effect from it.
CallResult Vm::call_builtin(const Chunk& calling_chunk, std::string_view name, std::vector<Value> args,
                            std::uint64_t pc) {
    const GlobalEntry* entry = registry().global(name);
    if (!entry) return fail(runtime_error("Unknown system function `" + std::string(name) + "`", pc));
    // An entry may be registered without a function; its `unbuilt` text then gives the reason
    // shown to the script.
    if (!entry->fn)
        return fail(runtime_error(std::string(name) + "() is not available: " + std::string(entry->unbuilt), pc));
    if (entry->capability) {
        // The refusal is passed on as `require_capability` made it, already tied to `pc`.
        if (auto allowed = require_capability(*entry->capability, pc); !allowed) return fail(std::move(allowed).error());
    }
    // `args` is this call's own copy, handed over by reference, so a built-in may move values out
    // of it, as `builtin_array` does when it returns its argument.
    return entry->fn(*this, calling_chunk, args, pc);
}

}  // namespace qv
