// libFuzzer target: any text is a valid bindings file or one error text,
// and bindings that pass hold their counts, names and unique call IDs.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string_view>

#include "extensions/descriptors/bindings.h"
#include "extensions/descriptors/names.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    qv::ExtensionManifest manifest;
    manifest.api_version = 1;
    // The first byte's low bits choose which file permissions the manifest declares.
    const std::uint8_t permissions = size > 0 ? data[0] : 0;
    manifest.permissions.declared[0] = permissions & 1;
    manifest.permissions.declared[1] = permissions & 2;
    auto b = qv::validate_extension_bindings(text, manifest);
    if (!b) {
        if (b.error().empty()) std::abort();
        return 0;
    }
    if (b->functions.empty() || b->functions.size() > 128 || b->objects.size() > 128) std::abort();
    std::set<std::uint32_t> ids;
    for (const auto& f : b->functions) {
        if (!qv::is_snake_case_name(f.name) || f.id == 0 || !ids.insert(f.id).second) std::abort();
        if (f.params.size() > 32) std::abort();
    }
    for (const auto& o : b->objects) {
        if (o.type_id == 0 || o.methods.empty() || o.methods.size() > 128) std::abort();
        for (const auto& m : o.methods)
            if (m.id == 0 || !ids.insert(m.id).second) std::abort();
    }
    return 0;
}
