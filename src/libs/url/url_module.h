// The `url` module: the global `url` makes a Url value holding a text, and
// its methods encode, decode, split and build URL texts.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vm/vm.h"

namespace qv {

class Registry;

// The global `url` and the methods of Url values.
void register_url(Registry& r);

// The methods of a Url value: encode, decode, parse, query, build, to_string.
CallResult url_module_call(Vm& vm, const Chunk& chunk, const Value& receiver, std::string_view name,
                           std::vector<Value>& args, std::uint64_t pc);

// The global `url`: no argument gives the empty text, an Object the URL
// `url_build` assembles, anything else its display text.
CallResult builtin_url(Vm& vm, const Chunk& chunk, std::vector<Value>& args, std::uint64_t pc);

// Every byte but the unreserved ones (letters, digits, "-", ".", "_", "~")
// as "%XX" with upper-case digits.
std::string url_percent_encode(std::string_view text);

// Assembles a URL text from an object of parts (scheme, username, password,
// host, port, path, query, fragment); nothing is validated.
std::string url_build(const ObjectMap& parts);

// The display text of the part, or `fallback` when it is missing, Null or Empty.
std::string url_part_string(const ObjectMap& parts, std::string_view key, std::string_view fallback);
// The display text of the part; none when it is missing, Null, Empty or empty text.
std::optional<std::string> url_part_optional(const ObjectMap& parts, std::string_view key);

}  // namespace qv
