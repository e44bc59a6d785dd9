// Path arguments of WebAssembly extension calls. A parameter whose role is
// path_read, path_write or path_dir takes a path written as in a script; the
// host resolves it through the file system (links followed), refuses what
// lies outside the project folder, and hands the module the path relative
// to that folder, under which the module's WASI host has it preopened.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "extensions/descriptors/bindings.h"
#include "extensions/wasm/wasm_runner.h"
#include "lang/value.h"

namespace qv {

// The arguments with every path-role argument replaced by its confined
// path; unchanged when no parameter has a path role.
Result<std::vector<Value>> check_path_role_args(const WasmRunner& runner, std::string_view call,
                                                const std::vector<BindingParam>& params, std::vector<Value> args,
                                                std::string_view script_dir);

// True when no parameter has a path role (the arguments pass as they are).
bool has_path_roles(const std::vector<BindingParam>& params) noexcept;

// "Path component `{}` is unsafe" for an empty component, "." and "..", and
// one holding "/", "\", ":" or NUL.
Result<void> check_path_component(std::string_view component);

}  // namespace qv
