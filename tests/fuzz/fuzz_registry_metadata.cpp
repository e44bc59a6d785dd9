// libFuzzer target: any text is the registry's answer for one extension or
// one error text; the unknown keys it skips may nest as deep as they like.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "extensions/registry/registry_metadata.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto info = qv::parse_registry_info(text);
    if (!info && info.error().empty()) std::abort();
    return 0;
}
