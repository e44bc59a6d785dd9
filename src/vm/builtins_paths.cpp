// Script paths: `cur_dir`, `cur_file`, `cur_root`, and the display forms
// of paths they show.
#include <filesystem>

#include "vm/builtins.h"

namespace qv {
namespace {

// The components of a "/"-separated path other than "." and empty ones; an
// absolute path's first one is the root "/", which is never part of a rest.
std::vector<std::filesystem::path> path_components(const std::string& path) {
    std::vector<std::filesystem::path> parts;
    for (const std::filesystem::path& part : std::filesystem::path(path))
        if (!part.empty() && part != ".") parts.push_back(part);
    return parts;
}

// The absolute display form when the first argument is truthy, else the
// form relative to the root.
Value shown_path(const Vm& vm, const std::vector<Value>& args, const std::string& path) {
    if (!args.empty() && value_truthy(args[0])) return Value::string(path_display_string(path));
    return Value::string(relative_display_path(path, vm.root_path));
}

}  // namespace

std::string path_display_string(std::string_view path) {
    // An Fs value's display text is its path made valid UTF-8.
    std::string out = value_to_string(Value::text_value(ValueKind::Fs, path));
    for (char& c : out)
        if (c == '\\') c = '/';
    if (out.starts_with("//?/UNC/")) out.erase(2, 6);
    else if (out.starts_with("//?/")) out.erase(0, 4);
    return out;
}

std::string relative_display_path(std::string_view path, std::string_view base) {
    std::string shown = path_display_string(path);
    std::string shown_base = path_display_string(base);
    // A relative base holds no absolute path.
    if (shown.starts_with('/') != shown_base.starts_with('/')) return shown;
    auto parts = path_components(shown);
    auto base_parts = path_components(shown_base);
    if (base_parts.size() > parts.size()) return shown;
    for (std::size_t i = 0; i < base_parts.size(); ++i)
        if (parts[i] != base_parts[i]) return shown;
    std::string rest;
    for (std::size_t i = base_parts.size(); i < parts.size(); ++i) {
        if (!rest.empty()) rest += '/';
        rest += parts[i].native();
    }
    return rest.empty() ? std::string(".") : rest;
}

CallResult builtin_cur_dir(Vm& vm, const Chunk&, std::vector<Value>& args, std::uint64_t) {
    return shown_path(vm, args, vm.current_script_dir());
}

CallResult builtin_cur_file(Vm& vm, const Chunk&, std::vector<Value>& args, std::uint64_t) {
    return shown_path(vm, args, vm.current_script_file());
}

CallResult builtin_cur_root(Vm& vm, const Chunk&, std::vector<Value>&, std::uint64_t) {
    return Value::string(path_display_string(vm.root_path));
}

}  // namespace qv
