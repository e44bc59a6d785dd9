// A WebAssembly extension as loaded: what its manifest lets it do (checked
// before anything else), its module compiled once on its own engine and
// checked for the exports every extension module has, the tables calls
// need, and the identity under which each thread keeps its instance of it.
// Immutable once built and read by any number of threads at once: the
// script threads of a thread-local extension, or the workers of a shared one.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "extensions/codec/value_binary.h"
#include "extensions/descriptors/manifest.h"
#include "extensions/package/package_reader.h"
#include "lang/result.h"

namespace qv {

namespace wasm {
class Engine;
class Module;
}  // namespace wasm

// The permission set of a runner, one bit per declarable permission in
// their order (bit 0 fs_read ... bit 5 env).
inline constexpr std::uint8_t permission_bit(ExtensionPermission p) noexcept {
    return static_cast<std::uint8_t>(1u << static_cast<unsigned>(p));
}

// Runners with equal keys share one cached instance on a thread.
struct WasmInstanceKey {
    std::string package_path;
    std::string project_root;  // display text of the canonical root; empty without one
    std::string entry_path;
    std::uint64_t module_index = 0;
    std::uint64_t module_hash = 0;
    std::uint8_t permissions = 0;
    bool operator==(const WasmInstanceKey&) const = default;
};

struct WasmInstanceKeyHash {
    std::size_t operator()(const WasmInstanceKey& k) const noexcept;
};

struct WasmObjectType {
    std::string name;
    std::uint32_t type_id = 0;
};

class WasmRunner {
public:
    std::string extension_name;
    std::string package_path;  // display text
    std::string project_root;  // normalised lexically
    std::string entry_path;
    WasmInstanceKey instance_key;
    std::uint64_t module_index = 0;
    std::uint64_t module_hash = 0;
    std::uint8_t permissions = 0;
    // Only when fs_read or fs_write is declared: the existing project folder.
    std::optional<std::string> canonical_project_root;
    ExtensionRuntime runtime;
    std::shared_ptr<wasm::Engine> engine;
    std::shared_ptr<const wasm::Module> module;
    std::unordered_map<std::uint32_t, std::string> functions;  // call id -> function name
    std::unordered_map<std::string, WasmObjectType> object_types_by_name;
    std::unordered_map<std::uint32_t, WasmObjectType> object_types_by_id;
    ValueBinaryLimits outgoing;  // arguments and the initialisation configuration
    ValueBinaryLimits incoming;  // call and lifecycle results
    bool shared = false;
    // Tells runners apart process-wide (never reused), for the instance
    // cache's memory of the runner it served last.
    std::uint64_t serial = 0;

    bool has(ExtensionPermission p) const noexcept { return (permissions & permission_bit(p)) != 0; }
};

// The checks and the compilation of a package of kind wasm, in the order
// that refuses what needs no engine before the module is compiled.
Result<std::shared_ptr<const WasmRunner>> wasm_runner_new(std::uint64_t module_index, std::string_view project_root,
                                                          const ExtensionPackage& package, bool shared);

// The same for a manifest that must not, or must, declare shared mode.
Result<std::shared_ptr<const WasmRunner>> wasm_runner_new_thread_local(std::uint64_t module_index,
                                                                       std::string_view project_root,
                                                                       const ExtensionPackage& package);
Result<std::shared_ptr<const WasmRunner>> wasm_runner_new_shared(std::uint64_t module_index,
                                                                 std::string_view project_root,
                                                                 const ExtensionPackage& package);

}  // namespace qv
