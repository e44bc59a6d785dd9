// libFuzzer target: any text is a valid manifest.json or one error text,
// and a manifest that passes holds every bound the readers promise.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "extensions/descriptors/manifest.h"
#include "extensions/descriptors/names.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto m = qv::parse_extension_manifest(text);
    // A refusal is a normal outcome, but it must carry a text.
    if (!m) {
        if (m.error().empty()) std::abort();
        return 0;
    }
    const qv::ExtensionManifest& v = m.value();
    if (v.format != "qvs" || v.format_version != 1 || v.api_version != 1) std::abort();
    if (!qv::is_snake_case_name(v.name) || !qv::is_safe_relative_path(v.entry) ||
        !qv::is_safe_relative_path(v.bindings))
        std::abort();
    // Both versions are kept as text, so they are parsed again to show that a later reader can
    // rely on them.
    if (!qv::parse_manifest_version(v.version) || !qv::parse_manifest_version(v.qv_min_version)) std::abort();
    // Zero is out and the maximum itself is allowed.
    if (v.limits.max_args_bytes == 0 || v.limits.max_args_bytes > qv::kMaxCallBytes) std::abort();
    // One worker may not hold more objects than the whole extension: 8 of 100 passes, 101 of 100
    // aborts.
    if (v.runtime.max_worker_objects > v.runtime.max_objects || v.runtime.workers == 0) std::abort();
    // The Qv kind is never accepted together with shared mode.
    if (v.kind == qv::ExtensionKind::Qv && v.runtime.mode == qv::RuntimeMode::Shared) std::abort();
    return 0;
}
