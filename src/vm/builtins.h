// Global built-in functions: the name tables, the values global names fall
// back on, and the dispatcher that `Vm::call_builtin` runs by name.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vm/vm.h"

namespace qv {

// The 53 names of the global name table, in the order `envs` lists them.
std::span<const std::string_view> global_name_table();

// `date`, `base64`, `bytes`, `fs`, ... : the module constructors whose
// function value also answers method calls on the module (`fs.read(...)`).
bool is_standard_module_name(std::string_view name);

// One built-in. It owns `args` for the call; `chunk` is the calling chunk.
using BuiltinFn = CallResult (*)(Vm& vm, const Chunk& chunk, std::vector<Value>& args, std::uint64_t pc);

struct BuiltinEntry {
    std::string_view name;
    BuiltinFn fn;
};

// The core's own built-ins, which `register_core` adds to the registry.
std::span<const BuiltinEntry> core_builtin_table();

// The built-ins, by family (builtins_*.cpp).
CallResult builtin_echo(Vm& vm, const Chunk& chunk, std::vector<Value>& args, std::uint64_t pc);
CallResult builtin_exit(Vm& vm, const Chunk& chunk, std::vector<Value>& args, std::uint64_t pc);
CallResult builtin_assert(Vm& vm, const Chunk& chunk, std::vector<Value>& args, std::uint64_t pc);
CallResult builtin_eval(Vm& vm, const Chunk& chunk, std::vector<Value>& args, std::uint64_t pc);
CallResult builtin_call(Vm& vm, const Chunk& chunk, std::vector<Value>& args, std::uint64_t pc);
CallResult builtin_include(Vm& vm, const Chunk& chunk, std::vector<Value>& args, std::uint64_t pc);
CallResult builtin_include_once(Vm& vm, const Chunk& chunk, std::vector<Value>& args, std::uint64_t pc);
CallResult builtin_pause(Vm& vm, const Chunk& chunk, std::vector<Value>& args, std::uint64_t pc);
CallResult builtin_sleep(Vm& vm, const Chunk& chunk, std::vector<Value>& args, std::uint64_t pc);
CallResult builtin_envs(Vm& vm, const Chunk& chunk, std::vector<Value>& args, std::uint64_t pc);
CallResult builtin_env(Vm& vm, const Chunk& chunk, std::vector<Value>& args, std::uint64_t pc);
CallResult builtin_has_envs(Vm& vm, const Chunk& chunk, std::vector<Value>& args, std::uint64_t pc);
CallResult builtin_has_env(Vm& vm, const Chunk& chunk, std::vector<Value>& args, std::uint64_t pc);
CallResult builtin_cur_dir(Vm& vm, const Chunk& chunk, std::vector<Value>& args, std::uint64_t pc);
CallResult builtin_cur_file(Vm& vm, const Chunk& chunk, std::vector<Value>& args, std::uint64_t pc);
CallResult builtin_cur_root(Vm& vm, const Chunk& chunk, std::vector<Value>& args, std::uint64_t pc);
CallResult builtin_bool(Vm& vm, const Chunk& chunk, std::vector<Value>& args, std::uint64_t pc);
CallResult builtin_type(Vm& vm, const Chunk& chunk, std::vector<Value>& args, std::uint64_t pc);
CallResult builtin_number(Vm& vm, const Chunk& chunk, std::vector<Value>& args, std::uint64_t pc);
CallResult builtin_string(Vm& vm, const Chunk& chunk, std::vector<Value>& args, std::uint64_t pc);
CallResult builtin_float(Vm& vm, const Chunk& chunk, std::vector<Value>& args, std::uint64_t pc);
CallResult builtin_int(Vm& vm, const Chunk& chunk, std::vector<Value>& args, std::uint64_t pc);
CallResult builtin_array(Vm& vm, const Chunk& chunk, std::vector<Value>& args, std::uint64_t pc);
CallResult builtin_object(Vm& vm, const Chunk& chunk, std::vector<Value>& args, std::uint64_t pc);
CallResult builtin_json(Vm& vm, const Chunk& chunk, std::vector<Value>& args, std::uint64_t pc);
CallResult builtin_regex(Vm& vm, const Chunk& chunk, std::vector<Value>& args, std::uint64_t pc);
CallResult builtin_is_empty(Vm& vm, const Chunk& chunk, std::vector<Value>& args, std::uint64_t pc);
CallResult builtin_is_null(Vm& vm, const Chunk& chunk, std::vector<Value>& args, std::uint64_t pc);
CallResult builtin_rand(Vm& vm, const Chunk& chunk, std::vector<Value>& args, std::uint64_t pc);

// `rand`'s draw: the first SplitMix64 output for the state `seed`.
std::uint64_t splitmix64_first(std::uint64_t seed) noexcept;
// `rand`'s result for the unit draw `x` (in [0, 1]) and the call's arguments.
Value rand_scaled(double x, std::span<const Value> args);

// The display form of a path: "/" separators, no extended-length prefix.
std::string path_display_string(std::string_view path);
// A script's path text resolved: an absolute one as it is, "@" and "@/..."
// under the project `root`, any other under `script_dir`; lexically normalised.
std::string resolve_script_path(std::string_view path, std::string_view root, std::string_view script_dir);
// `path` without the `base` folder in front when it lies under it ("." when
// nothing remains), else all of it; in display form.
std::string relative_display_path(std::string_view path, std::string_view base);

// The statement text a failing `assert` quotes: found on `line` (1-based;
// 0 counts as 1) of `source` from `column`; none when the call cannot be
// recognised there.
std::optional<std::string> assert_statement_text(std::string_view source, std::uint64_t line,
                                                 std::uint64_t column);

}  // namespace qv
