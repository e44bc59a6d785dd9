// Path arguments of built-ins and methods, resolved like script paths.
#include "vm/vm.h"

namespace qv {

Result<std::string, RuntimeError> Vm::required_path_argument(const Value* arg, std::string_view message,
                                                             std::uint64_t pc) const {
    // A missing argument and one whose display text is empty fail alike, with `message` as the
    // error.
    const std::string text = arg ? value_to_string(*arg) : std::string();
    if (text.empty()) return fail(runtime_error_str(message, pc));
    return resolve_script_relative(text);
}

// Overwrites the first argument with its resolved path, so code that reads `args` afterwards sees
// the resolved form.
VoidResult Vm::take_path_argument(std::vector<Value>& args, std::string_view call, std::uint64_t pc) const {
    auto path = required_path_argument(args.empty() ? nullptr : &args[0],
                                       std::string(call) + " requires a path argument", pc);
    if (!path) return fail(std::move(path).error());
    // An empty list has already failed above, so args[0] exists here.
    args[0] = Value::string(*path);
    return {};
}

}  // namespace qv
