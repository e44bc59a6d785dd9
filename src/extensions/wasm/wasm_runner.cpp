/*
 * Checks an extension package and turns it into a WasmRunner, the read-only description from which
 * instances are made: compiled module, binding tables, limits, permissions and instance key. The
 * two public entry points compare the manifest's runtime mode and hand over to wasm_runner_new,
 * which stops at the first failure. It tests permissions, the project folder and the module's
 * sections before it compiles, and the exports after. Runners share only the serial counter and
 * the list of expected exports.
 */
#include "extensions/wasm/wasm_runner.h"

#include <sys/stat.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <span>
#include <vector>

#include "extensions/wasm/engine_settings.h"
#include "extensions/wasm/section_scan.h"
#include "extensions/wasm/wasm_engine.h"
#include "libs/path/path_text.h"
#include "platform/os_error.h"
#include "vm/builtins.h"
#include "vm/siphash.h"

namespace qv {
namespace {

using wasm::ValType;

// Starts at 1, so 0 is not handed out unless the counter wraps.
std::atomic<std::uint64_t> g_next_serial{1};

std::string lead(const std::string& extension) { return "Extension `" + extension + "` "; }

// The permissions the runner does not give a guest, in their order.
constexpr std::array<ExtensionPermission, 4> kRefused = {ExtensionPermission::Net, ExtensionPermission::Http,
                                                         ExtensionPermission::Process, ExtensionPermission::Env};

// Names all refused permissions in one message, in the order of kRefused: with two declared, both
// words stand inside one pair of backticks, parted by ", ". A manifest that declares none of them
// passes.
Result<void> refuse_permissions(const ExtensionManifest& manifest) {
    std::string names;
    for (ExtensionPermission p : kRefused) {
        if (!manifest.permissions.has(p)) continue;
        if (!names.empty()) names += ", ";
        names += extension_permission_word(p);
    }
    if (names.empty()) return {};
    return fail(lead(manifest.name) + "declares the `" + names +
                "` permission, but the WASM runner does not currently expose that capability");
}

// The canonical project folder of an extension that may touch files.
Result<std::string> canonical_root(const std::string& extension, const std::string& normalised) {
    const std::string failed = lead(extension) + "failed to initialize the WASI filesystem: ";
    // With a null second argument realpath allocates its result with malloc, so the text is copied
    // into a string and the buffer released with std::free.
    char* resolved = ::realpath(normalised.c_str(), nullptr);
    if (!resolved)
        return fail(failed + "could not resolve project root `" + path_display_string(normalised) +
                    "`: " + os_error_text(errno));
    std::string canonical(resolved);
    std::free(resolved);
    struct stat st {};
    if (::stat(canonical.c_str(), &st) != 0)
        return fail(failed + "could not read metadata for project root `" + path_display_string(canonical) +
                    "`: " + os_error_text(errno));
    // realpath and stat also succeed for a plain file, so this test is needed before the path can
    // serve as a preopened folder.
    if (!S_ISDIR(st.st_mode))
        return fail(failed + "project root `" + path_display_string(canonical) + "` is not a directory");
    return canonical;
}

Result<void> check_memory_export(const std::string& extension, const wasm::Module& module) {
    const wasm::ExportInfo* memory = module.find_export("memory");
    if (!memory) return fail(lead(extension) + "is missing memory export `memory`");
    if (memory->kind != wasm::ExternKind::Memory)
        return fail(lead(extension) + "export `memory` must be a memory export");
    // Pointers and lengths in the buffer protocol are i32, which cannot address all of a 64-bit
    // memory.
    if (memory->memory64) return fail(lead(extension) + "export `memory` cannot use memory64");
    if (memory->shared) return fail(lead(extension) + "export `memory` cannot use shared memory");
    return {};
}

struct ExpectedExport {
    const char* name;
    wasm::FuncType type;
    bool required;
};

// Built on the first call and then shared by reference. The types must match those in
// wasm_instance.cpp, which resolves the same names again for each new instance.
const std::vector<ExpectedExport>& expected_exports() {
    static const std::vector<ExpectedExport> list = {
        {"qvs_alloc", {{ValType::I32}, {ValType::I32}}, true},
        {"qvs_call", {{ValType::I32, ValType::I32, ValType::I32}, {ValType::I64}}, true},
        {"qvs_free", {{ValType::I32, ValType::I32}, {}}, true},
        {"qvs_set_module_id", {{ValType::I64}, {}}, false},
        {"qvs_init", {{ValType::I32, ValType::I32}, {ValType::I64}}, false},
        {"qvs_shutdown", {{}, {ValType::I64}}, false},
        {"qvs_stats", {{}, {ValType::I64}}, false},
    };
    return list;
}

Result<void> check_function_exports(const std::string& extension, const wasm::Module& module) {
    for (const ExpectedExport& e : expected_exports()) {
        const wasm::ExportInfo* found = module.find_export(e.name);
        const std::string name = std::string("export `") + e.name + "`";
        const std::string subject = lead(extension) + (e.required ? "" : "optional ") + name;
        // An optional export may be absent, but one that is present must have the exact type, just
        // like a required one.
        if (!found) {
            if (e.required) return fail(lead(extension) + "is missing function " + name);
            continue;
        }
        if (found->kind != wasm::ExternKind::Func) return fail(subject + " must be a function");
        if (found->func != e.type)
            return fail(subject + " has the wrong signature; expected `" + wasm::signature_text(e.type) + "`");
    }
    return {};
}

// The key is fixed, so equal module bytes give equal hashes; another key would change the instance
// keys built from them.
std::uint64_t module_hash_of(std::string_view bytes) {
    SipHasher13 hasher(0x7176732d7761736dull, 0);  // "qvs-wasm"
    hasher.write(bytes);
    return hasher.finish();
}

std::uint8_t permission_set(const ExtensionPermissions& permissions) {
    std::uint8_t set = 0;
    for (std::size_t i = 0; i < kExtensionPermissionCount; ++i)
        if (permissions.declared[i]) set |= permission_bit(static_cast<ExtensionPermission>(i));
    return set;
}

}  // namespace

// Multiplying by 31 before each addition makes a field's position count, so swapping two different
// paths usually changes the hash. The permissions are added last and unscaled: keys that differ
// only in the sets 1 and 3 hash 2 apart.
std::size_t WasmInstanceKeyHash::operator()(const WasmInstanceKey& k) const noexcept {
    std::size_t h = std::hash<std::string>()(k.package_path);
    h = h * 31 + std::hash<std::string>()(k.project_root);
    h = h * 31 + std::hash<std::string>()(k.entry_path);
    h = h * 31 + std::hash<std::uint64_t>()(k.module_index);
    h = h * 31 + std::hash<std::uint64_t>()(k.module_hash);
    return h * 31 + k.permissions;
}

Result<std::shared_ptr<const WasmRunner>> wasm_runner_new(std::uint64_t module_index, std::string_view project_root,
                                                          const ExtensionPackage& package, bool shared) {
    const ExtensionManifest& manifest = package.manifest;
    const std::string& name = manifest.name;
    if (auto refused = refuse_permissions(manifest); !refused) return fail(std::move(refused).error());

    auto runner = std::make_shared<WasmRunner>();
    runner->extension_name = name;
    runner->package_path = path_display_string(path_normalize_lexical(package.path));
    runner->project_root = path_normalize_lexical(project_root);
    runner->entry_path = manifest.entry;
    runner->module_index = module_index;
    runner->permissions = permission_set(manifest.permissions);
    // Only a file permission makes the project folder necessary; without one the folder is not
    // looked up, and a missing one does not stop the runner.
    if (runner->has(ExtensionPermission::FsRead) || runner->has(ExtensionPermission::FsWrite)) {
        auto root = canonical_root(name, runner->project_root);
        if (!root) return fail(std::move(root).error());
        runner->canonical_project_root = std::move(root.value());
    }

    if (!package.module_bytes) return fail(lead(name) + "is missing WASM entry point `" + manifest.entry + "`");
    const std::string& bytes = *package.module_bytes;
    auto scan = wasm::scan_sections(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
    if (!scan) return fail(lead(name) + "failed to parse WASM entry-point sections: " + scan.error());
    // A start function runs during instantiation, before wasm_runner_instantiate has armed the
    // timeout deadline or told the module its id, so such a module is refused.
    if (scan->has_start) return fail(lead(name) + "WASM entry point must not contain a start section");

    auto engine = create_extension_engine(name, shared);
    if (!engine) return fail(std::move(engine).error());
    auto module = compile_extension_module(engine.value(), bytes, name, manifest.entry);
    if (!module) return fail(std::move(module).error());
    if (auto ok = check_memory_export(name, *module.value()); !ok) return fail(std::move(ok).error());
    if (auto ok = check_function_exports(name, *module.value()); !ok) return fail(std::move(ok).error());
    runner->engine = std::move(engine.value());
    runner->module = std::move(module.value());

    for (const BindingFunction& f : package.bindings.functions) runner->functions.emplace(f.id, f.name);
    // The same bindings are indexed twice, so an object type can be found from its name or from
    // its id.
    for (const BindingObject& o : package.bindings.objects) {
        runner->object_types_by_name.emplace(o.name, WasmObjectType{o.name, o.type_id});
        runner->object_types_by_id.emplace(o.type_id, WasmObjectType{o.name, o.type_id});
    }

    runner->module_hash = module_hash_of(bytes);
    // Without a file permission the root is left empty, so the key does not carry the canonical
    // project folder. The module hash tells apart different bytes found at the same path.
    runner->instance_key = {runner->package_path,
                            runner->canonical_project_root ? path_display_string(*runner->canonical_project_root)
                                                           : std::string(),
                            runner->entry_path,
                            module_index,
                            runner->module_hash,
                            runner->permissions};
    runner->runtime = manifest.runtime;
    // Directions are the host's: arguments go out to the guest, results come in. run_init in
    // wasm_instance.cpp applies the same limits to the configuration and its result.
    runner->outgoing = ValueBinaryLimits::with_total(manifest.limits.max_args_bytes);
    runner->incoming = ValueBinaryLimits::with_total(manifest.limits.max_result_bytes);
    runner->shared = shared;
    // Relaxed order is enough, as fetch_add alone keeps the numbers distinct and no other data is
    // published through the counter.
    runner->serial = g_next_serial.fetch_add(1, std::memory_order_relaxed);
    return std::shared_ptr<const WasmRunner>(std::move(runner));
}

Result<std::shared_ptr<const WasmRunner>> wasm_runner_new_thread_local(std::uint64_t module_index,
                                                                       std::string_view project_root,
                                                                       const ExtensionPackage& package) {
    // wasm_runner_new takes `shared` as given and does not compare it with the manifest, so each
    // entry point tests the mode first: this one refuses Shared, the next refuses anything else.
    if (package.manifest.runtime.mode == RuntimeMode::Shared)
        return fail(lead(package.manifest.name) +
                    "declares manifest.runtime.mode=shared and cannot run in the thread-local WASM runner");
    return wasm_runner_new(module_index, project_root, package, false);
}

Result<std::shared_ptr<const WasmRunner>> wasm_runner_new_shared(std::uint64_t module_index,
                                                                 std::string_view project_root,
                                                                 const ExtensionPackage& package) {
    if (package.manifest.runtime.mode != RuntimeMode::Shared)
        return fail(lead(package.manifest.name) +
                    "does not declare manifest.runtime.mode=shared; cannot create a shared extension service");
    return wasm_runner_new(module_index, project_root, package, true);
}

}  // namespace qv
