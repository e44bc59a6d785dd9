/*
 * Decodes the `input` argument into CreateProjectInput with one table that pairs each JSON key
 * with a pointer to a struct member. An object is read by key and an array by position, and both
 * hand their values to `store`, which picks the type check from the kind of member pointer. The
 * first refusal ends the reading, and decode_create_project_input adds the argument's name to it.
 * Only types and the u32 range are checked here; whether a mode or a size makes sense is left to
 * the planning step.
 */
#include "app/commands/project_input.h"

#include <array>
#include <functional>
#include <limits>
#include <string_view>
#include <variant>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

namespace qv {

namespace {

// Where each member goes, in declaration order.
using Field = std::variant<std::string CreateProjectInput::*, bool CreateProjectInput::*,
                           std::uint32_t CreateProjectInput::*>;
// One row of the table: the key in the JSON and the struct member that receives its value.
struct Member {
    std::string_view key;
    Field field;
};
// The order is part of the input format, because the array form is matched by position. A new
// setting needs a row here, a larger array size and a new count in the length message in
// read_fields.
const std::array<Member, 15> kMembers = {{
    {"appName", &CreateProjectInput::app_name},
    {"title", &CreateProjectInput::title},
    {"version", &CreateProjectInput::version},
    {"mode", &CreateProjectInput::mode},
    {"entry", &CreateProjectInput::entry},
    {"watch", &CreateProjectInput::watch},
    {"devtools", &CreateProjectInput::devtools},
    {"console", &CreateProjectInput::console},
    {"width", &CreateProjectInput::width},
    {"height", &CreateProjectInput::height},
    {"resizable", &CreateProjectInput::resizable},
    {"fullscreen", &CreateProjectInput::fullscreen},
    {"hideTitlebar", &CreateProjectInput::hide_titlebar},
    {"transparent", &CreateProjectInput::transparent},
    {"alwaysOnTop", &CreateProjectInput::always_on_top},
}};

// Shared by wrong field types and by an `input` that is neither an object nor an array.
std::string expected(const boost::json::value& value, std::string_view what) {
    return "invalid type: " + json_kind_text(value) + ", expected " + std::string(what);
}

// Stores one member's value; the cause of a refusal otherwise.
Result<void> store(CreateProjectInput& input, const Field& field, const boost::json::value& value) {
    // The three alternatives are distinct member-pointer types, so the one held tells which JSON
    // type to demand.
    if (const auto* text = std::get_if<std::string CreateProjectInput::*>(&field)) {
        if (!value.is_string()) return fail(expected(value, "a string"));
        input.*(*text) = std::string(value.get_string());
    } else if (const auto* flag = std::get_if<bool CreateProjectInput::*>(&field)) {
        if (!value.is_bool()) return fail(expected(value, "a boolean"));
        input.*(*flag) = value.get_bool();
    } else {
        const auto number = std::get<std::uint32_t CreateProjectInput::*>(field);
        const auto limit = std::numeric_limits<std::uint32_t>::max();
        // Boost.JSON can hold an integer as signed or unsigned, so both are tried. The largest
        // value accepted is 4294967295.
        if (value.is_int64() && value.get_int64() >= 0 && value.get_int64() <= limit) {
            input.*number = static_cast<std::uint32_t>(value.get_int64());
        } else if (value.is_uint64() && value.get_uint64() <= limit) {
            input.*number = static_cast<std::uint32_t>(value.get_uint64());
        } else if (value.is_int64() || value.is_uint64()) {
            // An integer outside the range gets a message with its value: -1 gives "invalid value:
            // integer `-1`, expected u32".
            const std::string n = value.is_int64() ? std::to_string(value.get_int64()) : std::to_string(value.get_uint64());
            return fail("invalid value: integer `" + n + "`, expected u32");
        } else {
            // Floating-point numbers end up here even when they are whole, so 800.0 is refused as
            // a wrong type.
            return fail(expected(value, "u32"));
        }
    }
    return {};
}

Result<CreateProjectInput> read_fields(const boost::json::value& record) {
    CreateProjectInput input;
    if (record.is_object()) {
        const boost::json::object& object = record.get_object();
        for (const Member& member : kMembers) {
            const boost::json::value* value = object.if_contains(member.key);
            // Every member is required, and the struct's default values do not stand in for one
            // left out. A key present with null passes this test and is then refused by `store`.
            if (!value) return fail("missing field `" + std::string(member.key) + "`");
            if (auto ok = store(input, member.field, *value); !ok) return fail(std::move(ok).error());
        }
        return input;
    }
    if (record.is_array()) {
        const boost::json::array& values = record.get_array();
        // The length must match exactly, which also keeps values[i] in range in the loop below.
        if (values.size() != kMembers.size())
            return fail("invalid length " + std::to_string(values.size()) +
                        ", expected struct CreateProjectInput with 15 elements");
        for (std::size_t i = 0; i < kMembers.size(); ++i)
            if (auto ok = store(input, kMembers[i].field, values[i]); !ok) return fail(std::move(ok).error());
        return input;
    }
    return fail(expected(record, "struct CreateProjectInput"));
}

}  // namespace

Result<CreateProjectInput> decode_create_project_input(const CommandArgs& args) {
    auto member = args.member("input");
    // A failure to find the argument already carries its own message and is passed on as it is.
    if (!member) return fail(std::move(member).error());
    auto input = read_fields(*member.value());
    // read_fields gives the bare cause; the argument's name is added at this one place.
    if (!input) return fail(args.invalid("input", input.error()));
    return input;
}

}  // namespace qv
