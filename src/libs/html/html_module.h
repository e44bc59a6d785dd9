// The `html` value: a text with its HTML escaping, unescaping and tag
// stripping.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "lang/result.h"
#include "lang/value.h"
#include "vm/vm.h"

namespace qv {

class Registry;

// Registers the module's globals and value kinds.
void register_html(Registry& r);

// & < > " ' as their entities; everything else unchanged.
std::string html_escape(std::string_view text);
// The five entities back, one pattern after the other over the whole text,
// "&amp;" last (so "&amp;lt;" gives "&lt;").
std::string html_unescape(std::string_view text);
// Every "<" with a ">" somewhere after it is removed through the first such
// ">"; a "<" without one is kept with the rest of the text.
std::string html_strip(std::string_view text);

// The method `name` on an Html `receiver`; no method reads arguments.
Result<Value> html_call(const Value& receiver, std::string_view name);

// Method dispatch for Html receivers.
CallResult html_module_call(Vm& vm, const Chunk& chunk, const Value& receiver, std::string_view name,
                            std::vector<Value>& args, std::uint64_t pc);

// The global `html`: an Html holding the display text of the first argument.
CallResult builtin_html(Vm& vm, const Chunk& chunk, std::vector<Value>& args, std::uint64_t pc);

}  // namespace qv
