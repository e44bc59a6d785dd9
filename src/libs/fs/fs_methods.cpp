// The `fs` built-in and the method names of Fs values.
#include "libs/fs/fs_internal.h"
#include "libs/fs/fs_module.h"
#include "libs/fs/fs_support.h"
#include "libs/path/path_text.h"
#include "vm/calls_methods.h"
#include "vm/registry.h"

namespace qv {
namespace {

// A part the path lacks becomes an empty string, so scripts get a string in either case.
Value shown_part(std::optional<std::string_view> part) {
    return Value::string(part ? fs_support::shown(*part) : std::string());
}

}  // namespace

// Compares the names in turn and passes args only to methods that take them; extra arguments to
// the others are ignored. Script names do not always match the functions behind them: `delete`
// calls remove, `is_exists` calls exists, and `filename` uses path_file_stem while `basename` uses
// path_file_name.
Result<Value> fs_method(std::string_view path, std::string_view name, std::vector<Value>& args) {
    namespace m = fs_methods;
    if (name == "path" || name == "to_string") return Value::string(fs_support::shown(path));
    if (name == "read") return m::read(path);
    if (name == "binary") return m::binary(path);
    if (name == "lines") return m::lines(path);
    if (name == "write") return m::write(path, args);
    if (name == "atomic_write") return m::atomic_write(path, args);
    if (name == "append") return m::append(path, args);
    if (name == "prepend") return m::prepend(path, args);
    if (name == "rename") return m::rename(path, args);
    if (name == "move") return m::move(path, args);
    if (name == "copy") return m::copy(path, args);
    if (name == "delete") return m::remove(path);
    if (name == "size") return m::size(path);
    if (name == "create_dir") return m::create_dir(path);
    if (name == "create_file") return m::create_file(path, args);
    if (name == "list") return m::list(path);
    // The predicates return a plain bool and so have no way to report an error; a path that cannot
    // be looked up reads as false.
    if (name == "is_dir") return Value::boolean(m::is_dir(path));
    if (name == "is_file") return Value::boolean(m::is_file(path));
    if (name == "is_relative") return Value::boolean(!path_is_absolute(path));
    if (name == "is_absolute") return Value::boolean(path_is_absolute(path));
    if (name == "is_symlink") return Value::boolean(m::is_symlink(path));
    if (name == "is_exists") return Value::boolean(m::exists(path));
    if (name == "real_path") return m::real_path(path);
    if (name == "basename") return shown_part(path_file_name(path));
    if (name == "filename") return shown_part(path_file_stem(path));
    if (name == "extension") return shown_part(path_extension(path));
    return fail("fs has no method `" + std::string(name) + "`");
}

CallResult fs_module_method_call(Vm& vm, const Chunk&, const Value& receiver, std::string_view name,
                                 std::vector<Value>& args, std::uint64_t pc) {
    // This must run before the dispatch, because fs_method expects its arguments already resolved.
    // A new method that takes a destination path has to be added to this condition, or its
    // argument would go through unresolved.
    if (name == "rename" || name == "move" || name == "copy")
        if (auto ok = vm.take_path_argument(args, "fs." + std::string(name) + "()", pc); !ok)
            return fail(std::move(ok).error());
    return method_text_result(vm, fs_method(receiver.text(), name, args), pc);
}

CallResult builtin_fs(Vm& vm, const Chunk&, std::vector<Value>& args, std::uint64_t pc) {
    // A missing argument is passed as a null pointer, so required_path_argument deals with it
    // together with unsuitable values.
    auto path = vm.required_path_argument(args.empty() ? nullptr : &args[0], "fs() requires a path argument", pc);
    if (!path) return fail(std::move(path).error());
    return fs_methods::fs_value(*path);
}

// Ties the global `fs` to builtin_fs and the kind ValueKind::Fs to fs_module_method_call. fs_value
// creates values of that same kind, which is how their method calls arrive here.
void register_fs(Registry& r) {
    r.add_module("fs", ValueKind::Fs, builtin_fs, fs_module_method_call, Capability::Fs);
}

}  // namespace qv
