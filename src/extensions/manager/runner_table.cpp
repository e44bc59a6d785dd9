/*
 * Picks the attach function for a package's kind and runtime mode, which then builds the runner.
 * runner_for scans a fixed table, and the row it returns carries a function that loads the module,
 * stores an ExtensionRunner under the module's index in the manager, and keeps there the object
 * the runner was made from. Each attach function touches the manager only after its loading steps
 * have succeeded, so a failed Result leaves the manager as it was.
 */
#include "extensions/manager/runner_table.h"

#include <array>

#include "extensions/manager/module_runners.h"
#include "extensions/shared_service/shared_service.h"
#include "extensions/wasm/wasm_runner.h"

namespace qv {
namespace {

Result<void> attach_script_module(LoadedExtensionManager& manager, std::uint64_t index, std::string_view root,
                                  const ExtensionPackage& package) {
    auto module = load_pure_module(index, root, package);
    if (!module) return fail(std::move(module).error());
    // The module goes to the heap before the runner is made, so the runner is given the manager's
    // own instance, at an address that holds even if the container moves its pointers.
    auto& held = manager.script_modules[index] = std::make_unique<PureModule>(std::move(module.value()));
    manager.runners[index] = make_script_runner(*held, package.bindings.functions);
    return {};
}

Result<void> attach_wasm_thread_local(LoadedExtensionManager& manager, std::uint64_t index, std::string_view root,
                                      const ExtensionPackage& package) {
    auto runner = wasm_runner_new_thread_local(index, root, package);
    if (!runner) return fail(std::move(runner).error());
    // The runner gets a copy of the shared pointer before the next line moves the original away;
    // in the other order it would get an empty one.
    manager.runners[index] = make_wasm_thread_local_runner(runner.value());
    manager.wasm_runners.emplace(index, std::move(runner.value()));
    return {};
}

// The service's workers start here, before any call.
Result<void> attach_wasm_shared(LoadedExtensionManager& manager, std::uint64_t index, std::string_view root,
                                const ExtensionPackage& package) {
    auto runner = wasm_runner_new_shared(index, root, package);
    if (!runner) return fail(std::move(runner).error());
    auto service = SharedExtensionService::start(std::move(runner.value()));
    if (!service) return fail(std::move(service).error());
    manager.runners[index] = make_wasm_shared_runner(service.value());
    manager.shared_services.emplace(index, std::move(service.value()));
    return {};
}

// runner_for falls back to the first row, so the qv row must stay first.
constexpr std::array<RunnerKind, 3> kRunners = {{
    {ExtensionKind::Qv, RuntimeMode::ThreadLocal, "Failed to load the pure QV runner for extension package",
     attach_script_module},
    {ExtensionKind::Wasm, RuntimeMode::ThreadLocal, "Failed to load the WASM runner for extension package",
     attach_wasm_thread_local},
    {ExtensionKind::Wasm, RuntimeMode::Shared, "Failed to load the shared extension service for extension package",
     attach_wasm_shared},
}};

}  // namespace

const RunnerKind& runner_for(const ExtensionManifest& manifest) {
    for (const RunnerKind& r : kRunners)
        if (r.kind == manifest.kind && r.mode == manifest.runtime.mode) return r;
    // The manifest reader refuses shared mode for kind qv.
    return kRunners[0];
}

}  // namespace qv
