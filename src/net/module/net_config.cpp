/*
 * Reads single settings out of a script's configuration object. The readers share one lookup that
 * yields a pointer into the object, or null when the key is absent or the configuration is no
 * object, and they hand their callers copies or converted values.
 */
#include "net/module/net_config.h"

#include "lang/value_ops.h"
#include "lang/value_text.h"
#include "runtime/event_loop.h"

namespace qv {
namespace {

const Value* find_key(const Value& config, std::string_view key) {
    if (!config.is_object()) return nullptr;
    return config.as_object().map.find(key);
}

}  // namespace

std::optional<Value> config_get(const Value& config, std::string_view key) {
    if (const Value* v = find_key(config, key)) return *v;
    return std::nullopt;
}

// An empty fallback makes an absent key and one with empty text look alike, and both fail with the
// caller's message.
Result<std::string> config_require_text(const Value& config, std::string_view key, std::string_view missing) {
    std::string text = config_get_text_or(config, key, {});
    if (text.empty()) return fail(std::string(missing));
    return text;
}

std::string config_get_text_or(const Value& config, std::string_view key, std::string_view fallback) {
    const Value* v = find_key(config, key);
    std::string text = v ? value_to_string(*v) : std::string();
    return text.empty() ? std::string(fallback) : text;
}

std::int64_t config_get_int(const Value& config, std::string_view key) {
    const Value* v = find_key(config, key);
    return v ? value_to_int_lossy(*v) : 0;
}

// A value that is not an array reads as an empty list, without an error.
std::vector<Value> config_get_array(const Value& config, std::string_view key) {
    const Value* v = find_key(config, key);
    if (!v || !v->is_array()) return {};
    const auto& items = v->as_array().items;
    return {items.begin(), items.end()};
}

bool config_binary(const Value& config) {
    const Value* v = find_key(config, "binary");
    return v && value_truthy(*v);
}

std::optional<Value> config_callback(const Value& config, std::string_view key, const Chunk& running_chunk) {
    const Value* v = find_key(config, key);
    if (!v) return std::nullopt;
    return callback_function_value(*v, running_chunk);
}

Result<std::uint16_t> config_port(const Value& config) {
    const Value* v = find_key(config, "port");
    if (!v) return fail(std::string("net.connect() missing `port` field"));
    const std::int64_t port = value_to_int_lossy(*v);
    // The range is tested on the wide integer before narrowing, since 65536 would otherwise become
    // port 0. Port 0 itself passes. The message quotes the configured value, not the converted
    // number.
    if (port < 0 || port > 65535) return fail("net.connect(): invalid port `" + value_to_string(*v) + "`");
    return static_cast<std::uint16_t>(port);
}

}  // namespace qv
