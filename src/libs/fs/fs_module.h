// The `fs` built-in and the methods of Fs values: files and folders read,
// written, replaced atomically, copied, moved, listed and inspected, all
// synchronously on the calling script's thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "lang/result.h"
#include "vm/vm.h"

namespace qv {

class Registry;

// Registers the module's globals and value kinds.
void register_fs(Registry& r);

// `fs(path)`: an Fs bound to the path resolved like a script path.
CallResult builtin_fs(Vm& vm, const Chunk& chunk, std::vector<Value>& args, std::uint64_t pc);

// A method called on an Fs receiver: the destinations of rename, move and
// copy are resolved like script paths first; an error text becomes a
// runtime error.
CallResult fs_module_method_call(Vm& vm, const Chunk& chunk, const Value& receiver, std::string_view name,
                                 std::vector<Value>& args, std::uint64_t pc);

// A method of the Fs bound to `path` (arguments already resolved); an
// unknown name or a failure is an error text.
Result<Value> fs_method(std::string_view path, std::string_view name, std::vector<Value>& args);

// The next line of `text` from `offset`, which it moves on: text up to a
// "\n", without it and one "\r" before it; a last piece without "\n" when
// it is not empty. None when no line is left.
std::optional<Value> text_lines_values_next(std::string_view text, std::size_t& offset);

// Copies a file, or a folder with everything in it, to `destination`,
// creating the folders it needs; the first failure ends the copy.
Result<void> fs_copy_recursive(std::string_view source, std::string_view destination);

}  // namespace qv
