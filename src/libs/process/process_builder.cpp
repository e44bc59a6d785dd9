// The builder methods, each giving a changed copy, and the readers.
#include <algorithm>
#include <string_view>

#include "libs/process/process_command.h"
#include "libs/process/process_internal.h"

namespace qv {
namespace {

using Args = std::vector<Value>;

// Null stands for an argument that was not given, which several builders treat differently from an
// empty one.
const Value* arg_at(const Args& args, std::size_t i) { return i < args.size() ? &args[i] : nullptr; }

// Overwrites in place, so env_changes holds a name once and keeps the order in which names were
// first set.
void set_env_change(ProcessSettings& s, std::string name, std::string value) {
    auto it = std::find_if(s.env_changes.begin(), s.env_changes.end(), [&](const auto& e) { return e.first == name; });
    if (it != s.env_changes.end())
        it->second = std::move(value);
    else
        s.env_changes.emplace_back(std::move(name), std::move(value));
}

// A name the child's environment block can hold: "NAME=value" is split at
// its first "=" and ends at NUL.
bool is_environment_name(std::string_view name) {
    // The length 2 is given because a plain literal would end at its NUL. A name such as "A=B"
    // with value "c" would become "A=B=c", which the child reads as A with the value "B=c".
    return !name.empty() && name.find_first_of(std::string_view("=\0", 2)) == std::string_view::npos;
}

std::string refused_environment_name(std::string_view method) {
    return "process." + std::string(method) + "() variable names cannot be empty or contain `=` or NUL";
}

Result<void> set_pipe_limit(ProcessSettings& s, const Args& args) {
    constexpr std::string_view kOperation = "process.pipe_limit()";
    constexpr std::string_view kArgument = "byte count";
    const Value* count = arg_at(args, 0);
    if (!count) return fail(std::string(kOperation) + " is missing the " + std::string(kArgument) + " argument");
    // Goes through the value's text, so the rules of parse_decimal_u64 apply: "+5" is taken, while
    // "-5" and "5.0" are refused.
    const auto parsed = parse_decimal_u64(value_to_string(*count));
    if (!parsed)
        return fail("the " + std::string(kArgument) + " for " + std::string(kOperation) + " must be a positive integer");
    if (*parsed == 0)
        return fail("the " + std::string(kArgument) + " for " + std::string(kOperation) + " must be greater than 0");
    // Whether the limit suits the read chunk size is checked only when the child starts, in
    // start_child, where the chunk size is known.
    s.pipe_limit = *parsed;
    return {};
}

// Applies builder `name` to `s`; false when it is not a builder.
Result<bool> apply_builder(ProcessSettings& s, std::string_view name, const Args& args) {
    const Value* first = arg_at(args, 0);
    if (name == "arg") {
        // Without an argument nothing is added, and the call still succeeds as a builder.
        if (first) s.args.push_back(value_to_string(*first));
    } else if (name == "args") {
        // Anything but an array is ignored, and items are appended after the arguments already
        // there.
        if (first && first->is_array())
            for (const Value& item : first->as_array().items) s.args.push_back(value_to_string(item));
    } else if (name == "env") {
        if (!first) return fail("process.env() is missing the variable name");
        const Value* value = arg_at(args, 1);
        std::string variable = value_to_string(*first);
        if (!is_environment_name(variable)) return fail(refused_environment_name(name));
        // A missing value sets the variable to an empty text; it does not remove it.
        set_env_change(s, std::move(variable), value ? value_to_string(*value) : std::string());
    } else if (name == "envs") {
        if (first && first->is_object()) {
            // All names are checked before the first is set, so a refused name leaves `s` without
            // a partial set of changes.
            for (const auto& entry : first->as_object().map)
                if (!is_environment_name(entry.key->view())) return fail(refused_environment_name(name));
            for (const auto& entry : first->as_object().map)
                set_env_change(s, std::string(entry.key->view()), value_to_string(entry.value));
        }
    } else if (name == "current_dir") {
        // The argument was resolved against the script already.
        s.current_dir = value_to_string(*first);
    } else if (name == "stdin") {
        // Calling it without an argument takes the text away again, and process_command_build then
        // gives the child a null input in the default mode.
        if (first)
            s.stdin_text = value_to_string(*first);
        else
            s.stdin_text.reset();
    } else if (name == "inherit_stdio") {
        // inherit_stdio and null_stdio exclude each other, so each clears the other's flag and the
        // last call wins. process_command_build tests inherit_stdio first, so a flag left standing
        // there would override a later null_stdio.
        s.inherit_stdio = true;
        s.null_stdio = false;
        s.window_hidden = false;
    } else if (name == "null_stdio") {
        s.null_stdio = true;
        s.window_hidden = true;
        s.inherit_stdio = false;
    } else if (name == "window_hidden") {
        s.window_hidden = true;
        // Clears inherit_stdio but leaves null_stdio alone, since hiding the window goes with null
        // streams as well.
        s.inherit_stdio = false;
    } else if (name == "pipe_limit") {
        if (auto set = set_pipe_limit(s, args); !set) return fail(std::move(set).error());
    } else if (name == "env_clear") {
        // Affects only what is inherited; variables set with env or envs stay, whether set before
        // or after this call.
        s.env_clear = true;
    } else if (name == "env_remove") {
        if (first) {
            const std::string key = value_to_string(*first);
            // Takes back a change made by env or envs; a name that was never set is no error.
            std::erase_if(s.env_changes, [&](const auto& e) { return e.first == key; });
        }
    } else {
        // Not an error: process_builder_call turns it into "no such method here", so its caller
        // can tell an unknown name from a failed builder.
        return false;
    }
    return true;
}

// None means that `name` is not a reader, while a reader without a value, such as get_current_dir
// with no directory set, gives the empty value.
std::optional<Value> read_setting(const ProcessSettings& s, std::string_view name) {
    if (name == "get_args") {
        std::vector<Value> items;
        items.reserve(s.args.size());
        for (const std::string& arg : s.args) items.push_back(Value::string(arg));
        return value_array_from(std::move(items));
    }
    if (name == "get_current_dir") return s.current_dir ? Value::string(*s.current_dir) : Value::empty();
    // Lists the command's own changes, not the environment the child will see.
    if (name == "get_envs") {
        ObjectMap envs;
        for (const auto& [key, value] : s.env_changes) envs.set(key, Value::string(value));
        return value_object_from_map(std::move(envs));
    }
    if (name == "get_program") return Value::string(s.program);
    return std::nullopt;
}

}  // namespace

std::optional<Result<Value>> process_builder_call(const ProcessSettings& settings, std::string_view name,
                                                  const std::vector<Value>& args) {
    // Readers are tried first, so that they do not pay for copying the settings.
    if (auto value = read_setting(settings, name)) return Result<Value>(std::move(*value));
    // Builders work on the copy; when one fails the copy is dropped and the settings the script
    // holds are unchanged.
    ProcessSettings copy = settings;
    auto applied = apply_builder(copy, name, args);
    if (!applied) return Result<Value>(fail(std::move(applied).error()));
    if (!*applied) return std::nullopt;
    return Result<Value>(process_value(std::move(copy)));
}

}  // namespace qv
