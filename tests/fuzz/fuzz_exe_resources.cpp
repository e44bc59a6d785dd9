// libFuzzer target: any bytes, read as an executable, an executable's
// resource table or an icon file for a build, give records that lie inside
// what was read, or an error text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "bundle/elf_section.h"
#include "bundle/exe_resources.h"
#include "bundle/icon_resources.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    auto section = qv::elf_section_in(bytes, qv::kExeResourceSection, 1 << 20);
    if (section && section.value() && section.value()->size() > size) std::abort();
    if (!section && section.error().empty()) std::abort();
    auto table = qv::parse_exe_resource_table(bytes);
    if (table) {
        if (table->records().size() > qv::kExeResourceMaxRecords) std::abort();
        for (const auto& r : table->records()) {
            if (r.bytes.size() > size) std::abort();
            if (r.type == qv::kResourceGroupIcon) (void)qv::ico_file_from_resources(table.value(), r.id);
        }
    }
    auto images = qv::read_ico_images(bytes);
    if (images) {
        if (images->empty() || images->size() > 65535) std::abort();
        for (const auto& i : images.value())
            if (i.bytes.empty() || i.bytes.size() > size) std::abort();
    }
    return 0;
}
