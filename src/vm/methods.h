// The built-in method families that `Vm::call_method` chooses by the
// receiver's kind. Each family compares the method name against its own
// fixed list; `args` is owned by the call.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lang/value_text.h"
#include "vm/vm.h"

namespace qv {

// Int and Float receivers.
CallResult number_method(Vm& vm, const Value& receiver, std::string_view name, std::vector<Value>& args,
                         std::uint64_t pc);
// String receivers, "replace" included.
CallResult string_method(Vm& vm, const Chunk& calling_chunk, const Value& receiver, std::string_view name,
                         std::vector<Value>& args, std::uint64_t pc);
// Regex receivers.
CallResult regex_method(Vm& vm, const Chunk& calling_chunk, const Value& receiver, std::string_view name,
                        std::vector<Value>& args, std::uint64_t pc);
// Array receivers (the receiver is the shared list itself).
CallResult array_method(Vm& vm, const Chunk& calling_chunk, const Value& receiver, std::string_view name,
                        std::vector<Value>& args, std::uint64_t pc);
// Object receivers whose field of that name holds no script function.
CallResult object_method(Vm& vm, const Chunk& calling_chunk, const Value& receiver, std::string_view name,
                         std::vector<Value>& args, std::uint64_t pc);

// Whether each family has a method of that name: the names member lookup
// answers with a method reference.
bool number_has_method(std::string_view name) noexcept;
bool string_has_method(std::string_view name) noexcept;
bool array_has_method(std::string_view name) noexcept;
bool object_has_method(std::string_view name) noexcept;

// Key lists of object methods: the display texts of the elements when the
// first argument is an Array, else of all the arguments.
std::vector<std::string> name_list_argument(const std::vector<Value>& args);
// The String "JSON_PRETTY" (the value of the global of that name).
bool is_json_pretty_marker(const std::optional<Value>& value);
bool is_json_pretty_marker(const Value* value);

}  // namespace qv
