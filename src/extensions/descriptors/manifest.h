// `manifest.json`, the descriptor of every `.qvs` package: what the
// extension is, where its entry and bindings lie inside the package, the
// process permissions it needs, the byte limits of one call and how its
// runtime is run. Every ExtensionManifest the system holds passed
// parse_extension_manifest, so its bounds hold everywhere.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "lang/result.h"
#include "vm/capabilities.h"

namespace qv {

enum class ExtensionKind : std::uint8_t { Qv = 0, Wasm = 1 };
std::string_view extension_kind_word(ExtensionKind kind) noexcept;

// The declarable permissions, in their order.
enum class ExtensionPermission : std::uint8_t { FsRead, FsWrite, Net, Http, Process, Env };
inline constexpr std::size_t kExtensionPermissionCount = 6;
std::string_view extension_permission_word(ExtensionPermission p) noexcept;
// The process capability a declared permission needs.
Capability extension_permission_capability(ExtensionPermission p) noexcept;

struct ExtensionPermissions {
    std::array<bool, kExtensionPermissionCount> declared{};
    bool has(ExtensionPermission p) const noexcept { return declared[static_cast<std::size_t>(p)]; }
    // The capabilities the declared permissions need, as a capability mask.
    std::uint32_t capability_mask() const noexcept;
};

inline constexpr std::uint64_t kMaxCallBytes = 16'777'216;

struct ExtensionLimits {
    std::uint64_t max_args_bytes = kMaxCallBytes;
    std::uint64_t max_result_bytes = kMaxCallBytes;
};

enum class RuntimeMode : std::uint8_t { ThreadLocal = 0, Shared = 1 };

struct ExtensionRuntime {
    RuntimeMode mode = RuntimeMode::ThreadLocal;
    std::uint32_t workers = 1;
    std::uint32_t queue_limit = 1024;
    std::uint64_t call_timeout_ms = 30'000;
    std::uint64_t idle_ttl_ms = 300'000;
    std::uint32_t max_objects = 65'536;
    std::uint32_t max_worker_objects = 4096;
    std::uint32_t max_inflight_calls = 64;
};

struct ExtensionManifest {
    std::string format;
    std::uint32_t format_version = 0;
    std::string name;
    std::string version;
    std::optional<std::string> description;
    std::optional<std::string> author;
    ExtensionKind kind = ExtensionKind::Qv;
    std::string abi;
    std::string qv_min_version;
    std::uint32_t api_version = 0;
    std::string entry;
    std::string bindings;
    ExtensionPermissions permissions;
    ExtensionLimits limits;
    ExtensionRuntime runtime;
};

// The validated manifest, or the first failure ("Failed to parse
// manifest.json: ..." for what the reading refuses). Checks each declared
// permission against the process's capabilities.
Result<ExtensionManifest> parse_extension_manifest(std::string_view text);

}  // namespace qv
