// The script's `reqwest` values: immutable HTTP request builders, sent with
// `send` through the pooled HTTP clients.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "lang/result.h"
#include "net/http_client/reqwest_request.h"
#include "vm/vm.h"

namespace qv {

class Registry;

// Registers the `reqwest` constructor, the Reqwest kind and the "http"
// figures of the runtime statistics.
void register_reqwest(Registry& r);

// The global `reqwest(url)`.
CallResult builtin_reqwest(Vm& vm, const Chunk& chunk, std::vector<Value>& args, std::uint64_t pc);

// Every method call on a Reqwest value.
CallResult reqwest_method(Vm& vm, const Chunk& chunk, const Value& receiver, std::string_view name,
                          std::vector<Value>& args, std::uint64_t pc);

// A builder method applied to a copy (reqwest_builder.cpp); none when
// `name` is not a builder.
std::optional<Result<Value>> reqwest_builder_call(const RequestSpec& spec, std::string_view name,
                                                  const std::vector<Value>& args);

// Sends the request and gives the response object (reqwest_send.cpp).
Result<Value> reqwest_send(const RequestSpec& spec);

}  // namespace qv
