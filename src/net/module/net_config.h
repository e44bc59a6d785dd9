// Readers of the configuration objects of `net.listen` and `net.connect`.
// A configuration that is not an Object reads as one without keys.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lang/result.h"
#include "lang/value.h"

namespace qv {

struct Chunk;

std::optional<Value> config_get(const Value& config, std::string_view key);
// The key's display text; `missing` when it is absent or empty.
Result<std::string> config_require_text(const Value& config, std::string_view key, std::string_view missing);
std::string config_get_text_or(const Value& config, std::string_view key, std::string_view fallback);
// value_to_int_lossy of the key's value; 0 when absent.
std::int64_t config_get_int(const Value& config, std::string_view key);
std::vector<Value> config_get_array(const Value& config, std::string_view key);
// Truthiness of "binary"; false when absent.
bool config_binary(const Value& config);
// The key's value kept as a callback; none when absent or not callable.
std::optional<Value> config_callback(const Value& config, std::string_view key, const Chunk& running_chunk);
// "port" from 0 to 65535: "net.connect() missing `port` field" when absent,
// "net.connect(): invalid port `{}`" outside.
Result<std::uint16_t> config_port(const Value& config);

}  // namespace qv
