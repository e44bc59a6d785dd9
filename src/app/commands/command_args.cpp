/*
 * Reads typed values out of a command's JSON arguments and words the failures. Lookups go through
 * find; member turns an absent key into an error, while optional_member folds absent and null
 * together. The typed readers then check the JSON kind, with integer_in doing the range checks for
 * the integer readers, and wrap any cause with the key and command name.
 */
#include "app/commands/command_args.h"

#include <limits>

#include <boost/json.hpp>

namespace qv {

namespace {

// For the number 5 where text is wanted: "invalid type: integer `5`, expected a string".
std::string expected(const boost::json::value& value, std::string_view what) {
    return "invalid type: " + json_kind_text(value) + ", expected " + std::string(what);
}

// An integer within [low, high], or the reader's message.
Result<std::int64_t> integer_in(const boost::json::value& v, std::int64_t low, std::uint64_t high,
                                std::string_view type) {
    // The parser stores integers that fit in a signed 64-bit value as int64, so negative numbers
    // arrive here.
    if (v.is_int64()) {
        const std::int64_t n = v.get_int64();
        // The upper bound is compared as unsigned, and only for positive n, since a negative n
        // would convert to a huge number. For i32, 2147483648 exceeds 2147483647 and fails; for
        // u32, -1 fails on the lower bound.
        if (n < low || (n > 0 && static_cast<std::uint64_t>(n) > high))
            return fail("invalid value: integer `" + std::to_string(n) + "`, expected " + std::string(type));
        return n;
    }
    if (v.is_uint64()) {
        // No lower check is needed as each caller's `low` is zero or less. The cast keeps the
        // value because no caller passes a `high` above the int64 maximum.
        const std::uint64_t n = v.get_uint64();
        if (n > high) return fail("invalid value: integer `" + std::to_string(n) + "`, expected " + std::string(type));
        return static_cast<std::int64_t>(n);
    }
    // Floating point numbers end here too: 1.0 is refused, not converted.
    return fail(expected(v, type));
}

}  // namespace

std::string json_kind_text(const boost::json::value& value) {
    switch (value.kind()) {
        case boost::json::kind::null: return "null";
        case boost::json::kind::bool_: return std::string("boolean `") + (value.get_bool() ? "true" : "false") + "`";
        case boost::json::kind::int64: return "integer `" + std::to_string(value.get_int64()) + "`";
        case boost::json::kind::uint64: return "integer `" + std::to_string(value.get_uint64()) + "`";
        case boost::json::kind::double_: return "floating point `" + boost::json::serialize(value) + "`";
        // Serializing adds the quotes and escapes, so control characters in page text don't reach
        // the message raw.
        case boost::json::kind::string: return "string " + boost::json::serialize(value);
        case boost::json::kind::array: return "sequence";
        case boost::json::kind::object: return "map";
    }
    return "value";
}

// Arguments that are not an object behave as if every key were missing. The pointer refers into
// the caller's JSON and is valid only as long as that is.
const boost::json::value* CommandArgs::find(std::string_view key) const {
    if (!args_.is_object()) return nullptr;
    return args_.get_object().if_contains(key);
}

std::string CommandArgs::invalid(std::string_view key, std::string_view cause) const {
    return "invalid args `" + std::string(key) + "` for command `" + std::string(command_) + "`: " + std::string(cause);
}

// A key that is present but null counts as found, so the typed readers report it as a wrong type,
// not as missing.
Result<const boost::json::value*> CommandArgs::member(std::string_view key) const {
    const boost::json::value* v = find(key);
    if (!v)
        return fail(invalid(key, "command " + std::string(command_) + " missing required key " + std::string(key)));
    return v;
}

const boost::json::value* CommandArgs::optional_member(std::string_view key) const {
    const boost::json::value* v = find(key);
    return v && !v->is_null() ? v : nullptr;
}

Result<std::string> CommandArgs::text(std::string_view key) const {
    auto v = member(key);
    if (!v) return fail(std::move(v).error());
    if (!(*v)->is_string()) return fail(invalid(key, expected(**v, "a string")));
    return std::string((*v)->get_string());
}

// Only a missing or null key gives the empty optional; a value of another kind, such as a number,
// is still an error.
Result<std::optional<std::string>> CommandArgs::optional_text(std::string_view key) const {
    const boost::json::value* v = optional_member(key);
    if (!v) return std::optional<std::string>();
    if (!v->is_string()) return fail(invalid(key, expected(*v, "a string")));
    return std::optional<std::string>(std::string(v->get_string()));
}

Result<bool> CommandArgs::boolean(std::string_view key) const {
    auto v = member(key);
    if (!v) return fail(std::move(v).error());
    if (!(*v)->is_bool()) return fail(invalid(key, expected(**v, "a boolean")));
    return (*v)->get_bool();
}

Result<std::int32_t> CommandArgs::i32(std::string_view key) const {
    auto v = member(key);
    if (!v) return fail(std::move(v).error());
    auto n = integer_in(**v, std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max(), "i32");
    if (!n) return fail(invalid(key, n.error()));
    return static_cast<std::int32_t>(n.value());
}

Result<std::uint32_t> CommandArgs::u32(std::string_view key) const {
    auto v = member(key);
    if (!v) return fail(std::move(v).error());
    auto n = integer_in(**v, 0, std::numeric_limits<std::uint32_t>::max(), "u32");
    if (!n) return fail(invalid(key, n.error()));
    return static_cast<std::uint32_t>(n.value());
}

Result<std::int64_t> CommandArgs::i64(std::string_view key) const {
    auto v = member(key);
    if (!v) return fail(std::move(v).error());
    auto n = integer_in(**v, std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::max(), "i64");
    if (!n) return fail(invalid(key, n.error()));
    return n.value();
}

Result<std::uint64_t> CommandArgs::u64(std::string_view key) const {
    auto v = member(key);
    if (!v) return fail(std::move(v).error());
    // Values above the int64 maximum are stored as uint64 and returned directly, because
    // integer_in can carry only signed results. The call below therefore handles int64 values and
    // rejects negatives and other kinds.
    if ((*v)->is_uint64()) return (*v)->get_uint64();
    auto n = integer_in(**v, 0, std::numeric_limits<std::int64_t>::max(), "u64");
    if (!n) return fail(invalid(key, n.error()));
    return static_cast<std::uint64_t>(n.value());
}

Result<boost::json::value> CommandArgs::value(std::string_view key) const {
    const boost::json::value* v = find(key);
    // Returns a copy, and never fails.
    return v ? *v : boost::json::value();
}

}  // namespace qv
