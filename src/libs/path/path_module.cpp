// Methods of Path values: join, split and normalise the held text.
#include "libs/path/path_module.h"

#include "libs/path/path_text.h"
#include "vm/calls_methods.h"
#include "vm/registry.h"

namespace qv {
namespace {

// A missing part becomes empty text, so scripts cannot tell "no extension" from an empty one.
Value shown(std::optional<std::string_view> part) {
    return Value::string(part ? path_to_slash_string(*part) : std::string());
}

}  // namespace

Result<Value> path_module_call(std::string_view text, std::string_view name, const std::vector<Value>& args) {
    if (name == "join") {
        std::string joined(text);
        // An absolute argument replaces everything before it. Joining "../c" to "a/b" builds
        // "a/b/../c", which is normalised to "a/c"; joining "/x" gives "/x".
        for (const Value& arg : args) path_push(joined, value_to_string(arg));
        return Value::string(path_normalize_display(joined));
    }
    if (name == "dirname") return shown(path_parent(text));
    if (name == "basename") return shown(path_file_name(text));
    // Here "filename" is the name without its last extension: for "d/b.tar.gz", basename is
    // "b.tar.gz", filename is "b.tar" and extension is "gz".
    if (name == "filename") return shown(path_file_stem(text));
    if (name == "extension") return shown(path_extension(text));
    if (name == "normalize") return Value::string(path_normalize_display(text));
    if (name == "is_absolute") return Value::boolean(path_is_absolute(text));
    if (name == "is_relative") return Value::boolean(!path_is_absolute(text));
    if (name == "to_string") return Value::string(text);
    return fail("path has no method `" + std::string(name) + "`");
}

CallResult path_module_call(Vm& vm, const Chunk&, const Value& receiver, std::string_view name,
                            std::vector<Value>& args, std::uint64_t pc) {
    // The argument list selects the three-argument overload above, which does the work; this one
    // only adapts its result for the VM.
    return method_text_result(vm, path_module_call(receiver.text(), name, args), pc);
}

CallResult builtin_path(Vm&, const Chunk&, std::vector<Value>& args, std::uint64_t) {
    return text_module_value(ValueKind::Path, args);
}

void register_path(Registry& r) {
    // path_module_call is overloaded, so the parameter type of add_module() decides which version
    // is registered.
    r.add_module("path", ValueKind::Path, builtin_path, path_module_call);
}

}  // namespace qv
