/*
 * Confines the path arguments of a WASM call to the project folder and rewrites them to the
 * relative form the module sees. check_path_role_args walks parameters and arguments in step,
 * builds a RoleArgument for each path role and hands the path to the routine for reading, listing
 * or writing. Those routines resolve links first, then compare with the canonical root, check the
 * file type and strip the root. The first failure ends the whole call.
 */
#include "extensions/wasm/path_roles.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>

#include "lang/utf8_valid.h"
#include "libs/path/path_text.h"
#include "platform/os_error.h"
#include "vm/builtins.h"
#include "vm/vm.h"

namespace qv {
namespace {

std::string shown(std::string_view path) { return path_display_string(path); }

// One path-role argument being confined, and the leads of its messages.
struct RoleArgument {
    const WasmRunner& runner;
    std::string_view call;
    std::size_t position;  // 1-based
    const BindingParam& param;
    const std::string& root;  // the canonical project folder

    std::string call_lead() const {
        return "WASM extension `" + runner.extension_name + "` call `" + std::string(call) + "` ";
    }
    // "... parameter `{name}` "
    std::string named() const { return call_lead() + "parameter `" + param.name + "` "; }
    // "... parameter {position} (`{name}`) "
    std::string positioned() const {
        return call_lead() + "parameter " + std::to_string(position) + " (`" + param.name + "`) ";
    }

    // The slash test keeps sibling folders out: with root /srv/app, /srv/app/x is inside but
    // /srv/app2 is not, although it shares the prefix. The index is valid because a canonical path
    // that starts with root without being equal to it is longer. Root "/" needs its own case,
    // since the character after it is the start of a name and not a slash.
    bool inside(const std::string& canonical) const {
        if (root == "/") return true;
        return canonical == root || (canonical.starts_with(root) && canonical[root.size()] == '/');
    }

    std::string escapes(const std::string& canonical) const {
        return positioned() + "path `" + shown(canonical) + "` escapes project root `" + shown(root) + "`";
    }

    // The canonical form of `path` (links followed), inside the project.
    Result<std::string> resolve_within_root(const std::string& path, std::string_view word) const {
        // With a null buffer realpath allocates the result with malloc, so it is copied into a
        // string and released with free before the confinement check can return. The path must
        // exist for this to succeed.
        char* resolved = ::realpath(path.c_str(), nullptr);
        if (!resolved)
            return fail(positioned() + "failed to resolve the " + std::string(word) + " path `" + shown(path) +
                        "`: " + os_error_text(errno));
        std::string canonical(resolved);
        std::free(resolved);
        if (!inside(canonical)) return fail(escapes(canonical));
        return canonical;
    }

    // The path the module sees: relative to the preopened project folder.
    Result<std::string> wasi_relative(const std::string& canonical) const {
        // The prefix cut below relies on this: root.size() is only a valid place to cut when
        // canonical lies under root.
        if (!inside(canonical)) return fail(escapes(canonical));
        // With root /srv/app, /srv/app/data/a.txt leaves /data/a.txt and then data/a.txt. With
        // root "/" the whole path is kept and just its leading slash goes.
        std::string_view rest = std::string_view(canonical).substr(root == "/" ? 0 : root.size());
        while (rest.starts_with('/')) rest.remove_prefix(1);
        // The project folder itself becomes ".", returned before the component check, which would
        // refuse a dot.
        if (rest.empty()) return std::string(".");
        const std::string text = shown(rest);
        const std::string converting = call_lead() + "failed to convert parameter " + std::to_string(position) +
                                       " (`" + param.name + "`) to a WASI path: ";
        if (text.empty() || text.starts_with('/') || text.starts_with('\\'))
            return fail(converting + "`" + text + "` is not a relative path");
        std::size_t start = 0;
        // Using <= makes a trailing slash yield a last, empty component, which is then refused.
        // For "a/b" the ends are 1 and 3, start becomes 2 and then 4, and the loop stops.
        while (start <= text.size()) {
            std::size_t end = text.find('/', start);
            if (end == std::string::npos) end = text.size();
            // Names that are legal on the host but hold a backslash or a colon are refused here.
            if (auto ok = check_path_component(std::string_view(text).substr(start, end - start)); !ok)
                return fail(converting + ok.error());
            start = end + 1;
        }
        return text;
    }

    // stat of `path`; errno on failure.
    static int metadata(const std::string& path, struct stat& st) { return ::stat(path.c_str(), &st) == 0 ? 0 : errno; }

    // The metadata is read from the canonical path, so a link is judged by its target, and a
    // device, socket or FIFO is refused along with directories.
    Result<std::string> read_file(const std::string& path) const {
        auto canonical = resolve_within_root(path, "read file");
        if (!canonical) return canonical;
        struct stat st {};
        if (int err = metadata(*canonical, st))
            return fail(named() + "failed to read metadata for file `" + shown(*canonical) + "`: " + os_error_text(err));
        if (!S_ISREG(st.st_mode))
            return fail(named() + "must point to a file for the path_read role: " + shown(*canonical));
        return wasi_relative(*canonical);
    }

    // Unlike the file roles, this one can yield ".", when the argument names the project folder.
    Result<std::string> directory(const std::string& path) const {
        auto canonical = resolve_within_root(path, "directory");
        if (!canonical) return canonical;
        struct stat st {};
        if (int err = metadata(*canonical, st))
            return fail(named() + "failed to read metadata for directory `" + shown(*canonical) +
                        "`: " + os_error_text(err));
        if (!S_ISDIR(st.st_mode))
            return fail(named() + "must point to a directory for the path_dir role: " + shown(*canonical));
        return wasi_relative(*canonical);
    }

    // An existing target is resolved whole, like a file to be read. A missing one cannot go
    // through realpath, so its parent folder is resolved and confined instead and the checked file
    // name is appended. The file is not created here.
    Result<std::string> write_file(const std::string& path) const {
        struct stat st {};
        const int err = metadata(path, st);
        if (err == 0) {
            if (S_ISDIR(st.st_mode))
                return fail(named() + "cannot point to a directory for the path_write role: " + shown(path));
            auto canonical = resolve_within_root(path, "write file");
            if (!canonical) return canonical;
            return wasi_relative(*canonical);
        }
        // Only a missing file leads on to the new-file case; other errors, such as a denied search
        // permission, are reported as they are.
        if (err != ENOENT)
            return fail(named() + "failed to read metadata for output file `" + shown(path) + "`: " + os_error_text(err));
        const std::optional<std::string_view> parent = path_parent(path);
        if (!parent || parent->empty()) return fail(named() + "output path has no parent directory: " + shown(path));
        const std::vector<PathTextComponent> parts = path_components(path);
        const std::string_view name = parts.empty() ? std::string_view() : parts.back().text;
        if (!utf8_is_valid(name)) return fail(named() + "output filename is not UTF-8: " + shown(path));
        // The name is joined to the confined folder without being resolved, so it must be a single
        // plain component; a last part of ".." would otherwise climb back out of the folder.
        if (auto ok = check_path_component(name); !ok)
            return fail(named() + "has an invalid output filename: " + ok.error());
        // The parent must already exist, because realpath fails on a missing folder and missing
        // folders are not made here.
        auto folder = resolve_within_root(std::string(*parent), "output parent directory");
        if (!folder) return folder;
        if (int e = metadata(*folder, st))
            return fail(named() + "failed to read metadata for output parent directory `" + shown(*folder) +
                        "`: " + os_error_text(e));
        if (!S_ISDIR(st.st_mode)) return fail(named() + "output parent path is not a directory: " + shown(*folder));
        auto confined = wasi_relative(*folder);
        if (!confined) return confined;
        // A file directly in the project folder is returned as "out.txt" and not "./out.txt"; one
        // in its folder "build" becomes "build/out.txt".
        if (*confined == ".") return std::string(name);
        return *confined + "/" + std::string(name);
    }
};

}  // namespace

bool has_path_roles(const std::vector<BindingParam>& params) noexcept {
    // One parameter with a role other than Value is enough to return true, and an empty list gives
    // false.
    for (const BindingParam& p : params)
        if (p.role != BindingParamRole::Value) return true;
    return false;
}

Result<void> check_path_component(std::string_view component) {
    // The explicit length 4 keeps the NUL in the search set; built from a plain C string, the view
    // would end before it.
    const bool unsafe = component.empty() || component == "." || component == ".." ||
                        component.find_first_of(std::string_view("/\\:\0", 4)) != std::string_view::npos;
    if (unsafe) return fail("Path component `" + std::string(component) + "` is unsafe");
    return {};
}

// Takes the arguments by value, replaces the path ones in place and returns the same vector.
// Checks run from cheap to costly: string kind, non-empty text, granted project folder, and only
// then the file system.
Result<std::vector<Value>> check_path_role_args(const WasmRunner& runner, std::string_view call,
                                                const std::vector<BindingParam>& params, std::vector<Value> args,
                                                std::string_view script_dir) {
    if (!has_path_roles(params)) return args;
    static const std::string kNoRoot;
    // The loop ends at the shorter of the two lists, so a mismatch in their lengths is not
    // reported here.
    for (std::size_t i = 0; i < params.size() && i < args.size(); ++i) {
        const BindingParam& param = params[i];
        if (param.role == BindingParamRole::Value) continue;
        // value_or returns a temporary string, and root is a reference. Brace initialization of
        // this aggregate extends the temporary's life to that of arg; giving RoleArgument a
        // constructor would leave root dangling.
        const RoleArgument arg{runner, call, i + 1, param, runner.canonical_project_root.value_or(kNoRoot)};
        const std::string role(binding_role_word(param.role));
        if (!args[i].is(ValueKind::String))
            return fail(arg.named() + "must be a string for the " + role + " role, but got " +
                        std::string(value_type_name(args[i])));
        const std::string_view text = args[i].text();
        if (text.empty()) return fail(arg.named() + "cannot be an empty path");
        // Tested only once a path-role argument is met, so an extension without a project folder
        // can still take plain values.
        if (!runner.canonical_project_root)
            return fail(arg.named() + "uses the " + role + " role, but the extension declares no filesystem permission");
        const std::string path = resolve_script_path(text, runner.project_root, script_dir);
        Result<std::string> confined = param.role == BindingParamRole::PathRead  ? arg.read_file(path)
                                       : param.role == BindingParamRole::PathDir ? arg.directory(path)
                                                                                 : arg.write_file(path);
        if (!confined) return fail(std::move(confined).error());
        args[i] = Value::string(confined.value());
    }
    return args;
}

}  // namespace qv
