// `include` and `include_once`: another script file (or a "# TPL" template)
// compiled through the compiled-file cache and run in the same Vm, where
// its top level shares the globals. The included chunk's source frame makes
// relative paths inside it resolve from its own folder.
//
// An include reads a file as `fs` would, so it is held to what the machine
// may reach: a script extension's machine includes nothing (its library is
// the package's entry alone, and a failed compile would quote the file), and
// with `fs` switched off a script includes only files under its root, so a
// project's own includes and templates still work.
#include <filesystem>

#include "platform/os_error.h"
#include "vm/capabilities.h"
#include "vm/builtins.h"
#include "vm/compile_cache.h"

namespace qv {
namespace {

bool lies_under(const std::filesystem::path& path, const std::filesystem::path& folder) {
    auto p = path.begin();
    for (auto f = folder.begin(); f != folder.end(); ++f, ++p) {
        if (f->empty() && std::next(f) == folder.end()) break;  // a trailing slash
        if (p == path.end() || *p != *f) return false;
    }
    return true;
}

// Ok when the machine may read the file `resolved` (as written: `written`).
// Decided before the file is looked at, so a refusal tells nothing of it.
Result<void> include_reach(const Vm& vm, std::string_view name, const std::string& written,
                           const std::string& resolved) {
    if (vm.capability_limit)
        return fail(std::string(name) + "() is not available in extension `" + vm.capability_limit->extension +
                    "`: a script extension runs its package's entry file alone");
    const auto& settings = permission_settings();
    if (!settings) return fail(settings.error());
    const std::uint32_t fs_bit = 1u << static_cast<std::uint32_t>(Capability::Fs);
    if ((settings.value().allow & fs_bit) && !(settings.value().deny & fs_bit)) return {};
    std::error_code ec;
    const auto file = std::filesystem::weakly_canonical(resolved, ec);
    std::error_code root_ec;
    const auto root = std::filesystem::weakly_canonical(vm.root_path, root_ec);
    if (!ec && !root_ec && lies_under(file, root)) return {};
    return fail(std::string(name) + " file `" + written +
                "` lies outside the script's root: capability `fs` is disabled; check QV_PERMISSION_ALLOW and "
                "QV_PERMISSION_DENY");
}

}  // namespace

CallResult include_file(Vm& vm, std::vector<Value>& args, std::uint64_t pc, bool once) {
    const std::string_view name = once ? "include_once" : "include";
    const std::string written = args.empty() ? std::string() : value_to_string(args[0]);
    if (written.empty()) return fail(vm.runtime_error(std::string(name) + "() requires a file path argument", pc));
    const std::string resolved = vm.resolve_script_relative(written);
    if (auto reach = include_reach(vm, name, written, resolved); !reach)
        return fail(vm.runtime_error(std::move(reach).error(), pc));

    if (once) {
        std::error_code ec;
        const std::filesystem::path canonical = std::filesystem::canonical(resolved, ec);
        if (ec)
            return fail(vm.runtime_error("Failed to resolve include_once file `" + written +
                                             "`: " + os_error_text(ec.value()),
                                         pc));
        // Remembered before the run, so a file that includes itself once
        // does not recurse.
        if (!vm.include_once->insert(canonical.native()).second) return Value::empty();
    }

    auto chunk = compile_file_cached(resolved, true);
    if (!chunk)
        return fail(vm.runtime_error(std::string(name) + " failed to compile file `" + path_display_string(resolved) +
                                         "`: " + chunk.error(),
                                     pc));

    // Reports of errors inside the file name it as "include:<path>". The
    // chunk is its own shared handle: functions and classes it defines stay
    // tied to it, and it outlives its eviction from the cache.
    const std::string function_name = std::string(name) + ":" + path_display_string(resolved);
    Ref<Chunk> compiled = std::move(chunk).value();
    auto flow = vm.run_chunk(*compiled, nullptr, &function_name, compiled);
    if (!flow) return fail(std::move(flow).error());
    switch (flow->kind) {
        case FlowKind::Returned:
        case FlowKind::Exited: return std::move(flow->value);
        case FlowKind::Thrown: return fail(vm.uncaught_exception(pc, flow->value));
        default: return Value::empty();
    }
}

CallResult builtin_include(Vm& vm, const Chunk&, std::vector<Value>& args, std::uint64_t pc) {
    return include_file(vm, args, pc, false);
}

CallResult builtin_include_once(Vm& vm, const Chunk&, std::vector<Value>& args, std::uint64_t pc) {
    return include_file(vm, args, pc, true);
}

}  // namespace qv
